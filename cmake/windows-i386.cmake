# 32-bit x86 Windows, cross-compiled with mingw-w64:
#   cmake -S . -B build-windows-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/windows-i386.cmake
# Needs mingw-w64 and npm (scripts/setup.sh --windows); a Windows libpq and JDK are fetched at
# configure time into $TIDEWIRE_WINDOWS_DEPS, or into the build tree (scripts/fetch-windows-deps.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TIDEWIRE_MINGW i686-w64-mingw32)
# The POSIX thread model: its libstdc++ has std::mutex and std::thread (GoogleTest needs them);
# the thread library is linked in statically like the rest of the compiler runtime.
set(CMAKE_C_COMPILER ${TIDEWIRE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TIDEWIRE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TIDEWIRE_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TIDEWIRE_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(TIDEWIRE_TARGET windows-i386)
