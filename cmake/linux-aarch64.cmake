# 64-bit ARM Linux, cross-compiled with Debian's aarch64-linux-gnu GCC:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-aarch64.cmake
# Needs qemu-user-static and the arm64 architecture (scripts/setup.sh --linux-aarch64). The cross
# compilers, the arm64 libpq with the libraries it loads, its headers, the port library and an
# arm64 JRE are unpacked into $TIDEWIRE_AARCH64_DEPS, or the build tree, by
# scripts/fetch-linux-aarch64-deps.sh; the tests run under qemu-user with that folder's root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(TIDEWIRE_TARGET linux-aarch64)

# The compilers must be there before the project's languages are enabled. The test builds that
# CMake makes read this file again and are handed the folder instead of fetching it.
get_property(_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT _in_try_compile)
  if(DEFINED ENV{TIDEWIRE_AARCH64_DEPS})
    set(TIDEWIRE_AARCH64_DEPS $ENV{TIDEWIRE_AARCH64_DEPS})
  else()
    set(TIDEWIRE_AARCH64_DEPS ${CMAKE_BINARY_DIR}/linux-aarch64-deps)
  endif()
  get_filename_component(TIDEWIRE_AARCH64_DEPS ${TIDEWIRE_AARCH64_DEPS} ABSOLUTE)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/fetch-linux-aarch64-deps.sh ${TIDEWIRE_AARCH64_DEPS}
                  RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "could not unpack the aarch64 cross compilers and the arm64 libraries")
  endif()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TIDEWIRE_AARCH64_DEPS)
set(CMAKE_C_COMPILER ${TIDEWIRE_AARCH64_DEPS}/toolchain/usr/bin/aarch64-linux-gnu-gcc-12)
set(CMAKE_CXX_COMPILER ${TIDEWIRE_AARCH64_DEPS}/toolchain/usr/bin/aarch64-linux-gnu-g++-12)
