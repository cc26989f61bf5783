#!/usr/bin/env bash
# Builds the Debian package with cpack, checks its dependencies, its files (placed by the Debian
# Java policy) and lintian's verdict, installs it with apt-get, runs a Java program that uses
# nothing but the installed jar against the test cluster (the jar carries no libraries, so the
# installed ones come from java.library.path, /usr/lib/jni), and removes the package again. Needs
# root and apt; exits with 77 (skipped) without them.
#
#   deb-test.sh BUILD_DIR VERSION
set -euo pipefail
build=${1:?build directory missing}
version=${2:?version missing}
here=$(cd "$(dirname "$0")" && pwd)
scripts=$here/../../scripts
fail() { echo "deb-test: $*" >&2; exit 1; }
skip() { echo "deb-test: skipped: $*"; exit 77; }

[ "$(id -u)" = 0 ] || skip "installing the Debian package needs root"
command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null || skip "not a Debian system (no apt-get, dpkg-deb)"

work=$(mktemp -d "${TMPDIR:-/tmp}/tidewire-deb-test.XXXXXX")
# The server runs as its own user, who cannot enter $work.
cluster=$(mktemp -d -u "${TMPDIR:-/tmp}/tidewire-pg.XXXXXX")
installed=no
cleanup() {
    if [ $installed = yes ]; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=600 tidewire >/dev/null ||
            echo "deb-test: could not remove the tidewire package" >&2
    fi
    "$scripts/pg-cluster.sh" stop "$cluster"
    rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/package/tidewire_"$version"_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { cat "$work/cpack.log"; fail "cpack made no tidewire_${version}_*.deb"; }
echo "deb-test: $(basename "$deb")"

depends=$(dpkg-deb -f "$deb" Depends)
echo "deb-test: Depends: $depends"
echo ", $depends," | grep -qE '[ ,]libpq5([ ,(])' || fail "the package does not depend on libpq5"
contents=$(dpkg-deb -c "$deb")
for path in "./usr/share/java/tidewire-$version.jar" "./usr/share/java/tidewire.jar -> tidewire-$version.jar" \
            "./usr/lib/jni/libtidewire.so.$version" "./usr/lib/jni/libtidewire.so -> " \
            "./usr/lib/jni/libtidewire_memory.so.$version" "./usr/lib/jni/libtidewire_memory.so -> " \
            "./usr/lib/cmake/tidewire/tidewire-config.cmake" \
            "./usr/share/doc/tidewire/copyright" "./usr/share/doc/tidewire/changelog.gz"; do
    grep -qF -- " $path" <<<"$contents" || fail "the package lacks $path"
done
# Nothing of tidewire outside the policy's places.
if grep -E 'tidewire[^/]*\.(so|jar)' <<<"$contents" | grep -vE ' \./usr/(lib/jni|share/java)/'; then
    fail "the package has tidewire's libraries or jars elsewhere (above)"
fi
dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/java/tidewire-$version.jar" >"$work/packaged.jar"
if unzip -l "$work/packaged.jar" | grep -q ' native/'; then
    fail "the packaged jar carries native libraries: the installed ones in /usr/lib/jni would not be used"
fi
gzip -t <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/tidewire/changelog.gz) ||
    fail "the changelog is not gzip-compressed"

command -v lintian >/dev/null || fail "lintian not found (scripts/setup.sh installs it)"
# lintian refuses to run as root unless told that this is intended.
lintian --allow-root --fail-on error --display-info "$deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian found errors in the package"; }
sed 's/^/deb-test: lintian: /' "$work/lintian.log"

exec 9>"${TMPDIR:-/tmp}/tidewire-package-test.lock"
flock -w 900 9 || fail "timed out waiting for the package test lock"
if dpkg-query -W -f='${Status}' tidewire 2>/dev/null | grep -q 'install ok installed'; then
    skip "a tidewire package is installed already; the test does not replace it"
fi
installed=yes
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 "$deb" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt-get install failed"; }
files=$(dpkg-query -L tidewire)

"$scripts/pg-cluster.sh" start "$cluster"
# shellcheck disable=SC1091
. "$cluster/env"
(cd "$work" && java -cp /usr/share/java/tidewire.jar "$here/LoadCheck.java" "(from java.library.path)" "$version") |
    tee "$work/load.log"
grep -qxF "tidewire: /usr/lib/jni/libtidewire.so (from java.library.path)" "$work/load.log" ||
    fail "the library did not come from /usr/lib/jni"
grep -qxF "tidewire_memory: /usr/lib/jni/libtidewire_memory.so (from java.library.path)" "$work/load.log" ||
    fail "the companion library did not come from /usr/lib/jni"

DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=600 tidewire >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt-get purge failed"; }
installed=no
while read -r file; do
    if [ -f "$file" ] || [ -L "$file" ]; then fail "left behind after removal: $file"; fi
done <<<"$files"
echo "deb-test: installed, loaded, queried and removed"
