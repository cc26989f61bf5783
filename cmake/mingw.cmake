# What the Windows toolchain files share: the mingw-w64 compilers named by TIDEWIRE_MINGW (the
# target triplet, set by the including file) and the search rules of a cross build.
# The POSIX thread model: its libstdc++ has std::mutex and std::thread (GoogleTest needs them);
# the thread library is linked in statically like the rest of the compiler runtime.
set(CMAKE_C_COMPILER ${TIDEWIRE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TIDEWIRE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TIDEWIRE_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TIDEWIRE_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
