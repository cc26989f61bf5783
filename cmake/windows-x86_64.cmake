# Windows x86-64, cross-compiled with mingw-w64:
#   cmake -S . -B build-windows-x86_64 -DCMAKE_TOOLCHAIN_FILE=cmake/windows-x86_64.cmake
# Needs mingw-w64 and npm (scripts/setup.sh --windows); a Windows libpq and JDK are fetched at
# configure time into $TIDEWIRE_WINDOWS_DEPS, or into the build tree (scripts/fetch-windows-deps.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(TIDEWIRE_MINGW x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
set(TIDEWIRE_TARGET windows-x86_64)
