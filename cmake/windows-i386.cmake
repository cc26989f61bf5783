# 32-bit x86 Windows, cross-compiled with mingw-w64:
#   cmake -S . -B build-windows-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/windows-i386.cmake
# Needs mingw-w64 and npm (scripts/setup.sh --windows); a Windows libpq and JDK are fetched at
# configure time into $TIDEWIRE_WINDOWS_DEPS, or into the build tree (scripts/fetch-windows-deps.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TIDEWIRE_MINGW i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
set(TIDEWIRE_TARGET windows-i386)
