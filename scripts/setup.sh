#!/usr/bin/env bash
# Installs what building, testing and the demo need, from Debian's packages; skips what is there.
#
#   setup.sh [--linux-i386] [--linux-aarch64] [--windows]
#
# --linux-i386 adds what the 32-bit x86 Linux build and its test run need (the i386 architecture,
# multilib compilers, the 32-bit libpq and JVM); --linux-aarch64 what the 64-bit ARM Linux build
# and its test run under qemu-user need (qemu-user-static, and the arm64 architecture, from whose
# package lists scripts/fetch-linux-aarch64-deps.sh downloads the arm64 libraries and JRE; those
# and the cross compilers, which cannot be installed beside multilib, are unpacked, not
# installed; the cross binutils and the arm64 cross libraries are installed as well, since the
# unpacked assembler and linker, which GCC runs from where it lies, load their own libraries from
# the system's library path, and the C library's linker scripts name its files by absolute path);
# --windows what the Windows builds and the test run under wine need (mingw-w64, wine, npm for
# fetching the Windows libpq and JDK).
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libpq-dev libpq5 postgresql-15 postgresql-server-dev-15
          postgresql-15-wal2json openjdk-17-jdk-headless junit5 libgtest-dev util-linux procps dpkg-dev
          lintian unzip)
i386=no
aarch64=no
for arg in "$@"; do
    case "$arg" in
    --linux-i386) i386=yes; packages+=(g++-multilib libpq5:i386 openjdk-17-jre-headless:i386 googletest) ;;
    --linux-aarch64) aarch64=yes
        packages+=(qemu-user-static googletest binutils-aarch64-linux-gnu libc6-dev-arm64-cross
                   libgcc-12-dev-arm64-cross libstdc++-12-dev-arm64-cross) ;;
    --windows)
        packages+=(mingw-w64 wine wine64)
        # Any npm will do, also one that did not come from Debian's package.
        command -v npm >/dev/null || packages+=(npm)
        ;;
    *) echo "setup: unknown option $arg" >&2; exit 2 ;;
    esac
done

sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
# Other apt users on the machine: wait for dpkg's lock instead of failing.
apt_options=(-o DPkg::Lock::Timeout=600)

for architecture in i386 arm64; do
    case $architecture in
    i386) [ $i386 = yes ] || continue ;;
    arm64) [ $aarch64 = yes ] || continue ;;
    esac
    if ! dpkg --print-foreign-architectures | grep -qx $architecture; then
        echo "setup: adding the $architecture architecture"
        $sudo dpkg --add-architecture $architecture
        $sudo apt-get "${apt_options[@]}" update -qq
    fi
done

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    $sudo apt-get "${apt_options[@]}" update -qq
    # The Debian server package creates and starts a default cluster; the tests use their own.
    # Both architectures of a package must have one version, so amd64 packages may be upgraded
    # in step with their new i386 twins.
    DEBIAN_FRONTEND=noninteractive $sudo apt-get "${apt_options[@]}" install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi
