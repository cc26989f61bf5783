#!/usr/bin/env bash
# Unpacks what the 64-bit ARM Linux build and its test run need into DIR:
#
#   fetch-linux-aarch64-deps.sh DIR
#
#   DIR/toolchain  Debian's aarch64-linux-gnu cross compilers and binutils with the arm64 C and
#                  C++ libraries they link against (DIR/toolchain/usr/bin/aarch64-linux-gnu-g++-12)
#   DIR/root       the arm64 libraries the build links and the tests load, and the root that
#                  qemu-user finds them in (its -L): libpq5 and the libraries it loads, libpq's
#                  headers (libpq-dev) and the port library (postgresql-server-dev-15), at one
#                  libpq version; an arm64 JRE 17 with the C and C++ runtime libraries and zlib,
#                  which is all a headless JVM that draws, prints and plays nothing loads
#
# The cross compilers are unpacked rather than installed because Debian's gcc-multilib, which the
# 32-bit x86 build needs, conflicts with every installed cross compiler; GCC finds its own parts
# relative to where it lies. The packages come from Debian's lists (the arm64 ones need the
# architecture that scripts/setup.sh --linux-aarch64 adds), at their candidate versions, through
# apt-get download, which checks them against the signed lists; they are unpacked with dpkg-deb,
# never installed. DIR is kept for later runs and filled again only when a candidate version has
# changed. Links inside the root that name an absolute path are made relative, so that the root
# never reaches into this machine's own amd64 files.
set -euo pipefail
dir=${1:?usage: fetch-linux-aarch64-deps.sh DIR}
fail() { echo "fetch-linux-aarch64-deps: $*" >&2; exit 1; }

dpkg --print-foreign-architectures | grep -qx arm64 ||
    fail "the arm64 architecture is not enabled (scripts/setup.sh --linux-aarch64)"
command -v qemu-aarch64-static >/dev/null || fail "qemu-aarch64-static not found (scripts/setup.sh --linux-aarch64)"

# libpq5's own dependencies, followed through the lists; virtual names and alternatives need
# no choice here (lines in <> and those beginning with a space are not packages).
closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances libpq5:arm64 | awk '/^[a-z0-9]/ { sub(/:arm64$/, ""); print }' | sort -u)
[ -n "$closure" ] || fail "no arm64 libpq5 in the package lists (apt-get update)"
names=(gcc-12-aarch64-linux-gnu g++-12-aarch64-linux-gnu cpp-12-aarch64-linux-gnu gcc-12-aarch64-linux-gnu-base
       binutils-aarch64-linux-gnu libc6-dev-arm64-cross libc6-arm64-cross linux-libc-dev-arm64-cross
       libgcc-12-dev-arm64-cross libgcc-s1-arm64-cross libatomic1-arm64-cross libstdc++-12-dev-arm64-cross
       libstdc++6-arm64-cross)
for package in $closure openjdk-17-jre-headless libstdc++6 zlib1g; do names+=("$package:arm64"); done
# "name=version" of each, from one look-up of the lists.
mapfile -t packages < <(apt-cache policy "${names[@]}" |
    awk '/^[^ ]/ { name = $1; sub(/:$/, "", name) } $1 == "Candidate:" && $2 != "(none)" { print name "=" $2 }')
[ ${#packages[@]} -eq ${#names[@]} ] || fail "not every one of ${names[*]} is in the package lists"
libpq_version=$(printf '%s\n' "${packages[@]}" | sed -n 's/^libpq5:arm64=//p')
packages+=("libpq-dev:arm64=$libpq_version" "postgresql-server-dev-15:arm64=$libpq_version")
stamp=$(printf '%s\n' "${packages[@]}")

mkdir -p "$dir"
if [ -f "$dir/.complete" ] && [ "$(cat "$dir/.complete")" = "$stamp" ]; then exit 0; fi

rm -rf "$dir/toolchain" "$dir/root" "$dir/.complete"
work=$(mktemp -d "$dir/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt's download sandbox user must be able to write there.
chmod 755 "$work"
(cd "$work" && apt-get download -qq "${packages[@]}" 2>&1 | grep -v 'unsandboxed' >&2 || true)
debs=("$work"/*.deb)
[ ${#debs[@]} -eq ${#packages[@]} ] || fail "not every package was downloaded"
mkdir -p "$dir/toolchain" "$dir/root"
for package in "${packages[@]}"; do
    name=${package%%=*}
    deb=$(ls "$work/${name%%:*}"_*.deb)
    if [ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ]; then into=root; else into=toolchain; fi
    dpkg-deb -x "$deb" "$dir/$into"
done

root=$(cd "$dir/root" && pwd)
find "$root" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
    ln -sfn "$(realpath -ms --relative-to="$(dirname "$link")" "$root$(readlink "$link")")" "$link"
done

for file in toolchain/usr/bin/aarch64-linux-gnu-gcc-12 toolchain/usr/bin/aarch64-linux-gnu-g++-12 \
        toolchain/usr/aarch64-linux-gnu/bin/ld root/usr/include/postgresql/libpq-fe.h \
        root/usr/include/postgresql/internal/pqexpbuffer.h root/usr/lib/aarch64-linux-gnu/libpq.so.5 \
        root/usr/lib/postgresql/15/lib/libpgport_shlib.a; do
    [ -e "$dir/$file" ] || fail "the packages did not unpack as expected: no $file"
done
echo 'int main(void) { return 0; }' >"$work/probe.c"
"$dir/toolchain/usr/bin/aarch64-linux-gnu-gcc-12" -o "$work/probe" "$work/probe.c" 2>"$work/probe.err" ||
    fail "the unpacked compiler cannot build a program (the cross binutils and libraries come from scripts/setup.sh --linux-aarch64): $(cat "$work/probe.err")"
qemu-aarch64-static -L "$root" "$root/usr/lib/jvm/java-17-openjdk-arm64/bin/java" -version >/dev/null 2>&1 ||
    fail "the arm64 JVM in $root does not start under qemu-aarch64-static"
printf '%s\n' "$stamp" >"$dir/.complete"
