#!/usr/bin/env bash
# Everything from a fresh machine: install dependencies, build the library (plain and with
# AddressSanitizer/UBSan), and run the C++ unit tests and the Java suite (on both builds) against
# a throwaway PostgreSQL cluster; then the other targets from the same source, each in a build
# tree of its own beside BUILD_DIR:
#   linux-i386      built with -m32; unit tests and the whole Java suite under the 32-bit JVM
#   windows-x86_64  built with mingw-w64 against a Windows libpq.dll; the Java suite in a
#                   Windows JVM under wine, but for the tests that start Linux programs
#   windows-i386    built with mingw-w64; its decorated exports and its imports checked
#   linux-aarch64   cross-compiled with an unpacked aarch64 GCC; unit tests and the whole Java suite
#                   in an arm64 JVM under qemu-user; its jar carries every target's libraries
# Every target has its exports checked against LTideWire's natives. Arguments go to each ctest.
# Last, the Java suite of the main build against other PostgreSQL servers and with other libpq
# versions, one cell per libpq major (scripts/test-versions.sh --ci).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/setup.sh" --linux-i386 --linux-aarch64 --windows
BUILD_DIR=$build "$root/scripts/build.sh" -DTIDEWIRE_TESTS=ON -DTIDEWIRE_SANITIZED_COPY=ON
(cd "$build" && ctest --output-on-failure "$@")

# The Windows libpq and JDK are fetched once for both Windows builds; what the other targets fetch
# is kept beside the build directory too, for later runs.
export TIDEWIRE_WINDOWS_DEPS=${TIDEWIRE_WINDOWS_DEPS:-$build-windows-deps}
export TIDEWIRE_AARCH64_DEPS=${TIDEWIRE_AARCH64_DEPS:-$build-linux-aarch64-deps}
for target in linux-i386 windows-x86_64 windows-i386 linux-aarch64; do
    echo "test: $target"
    options=()
    if [ $target = linux-aarch64 ]; then
        # A jar of every target, loaded by the arm64 JVM: it must pick its own platform's copy.
        natives=("$build/jar-natives" "$build"-{linux-i386,windows-x86_64,windows-i386}/jar-natives)
        options=(-DTIDEWIRE_JAR_EXTRA_NATIVES="$(IFS=';'; echo "${natives[*]}")")
    fi
    BUILD_DIR=$build-$target "$root/scripts/build.sh" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$target.cmake" -DTIDEWIRE_TESTS=ON \
        "${options[@]}"
    (cd "$build-$target" && ctest --output-on-failure "$@")
done

echo "test: PostgreSQL servers and libpq versions"
BUILD_DIR=$build "$root/scripts/test-versions.sh" --ci
