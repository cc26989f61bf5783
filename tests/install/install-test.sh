#!/usr/bin/env bash
# cmake --install into a temporary prefix, then checks what it installed: the libraries with the
# version in their SONAME, the package configuration (through a find_package consumer), the Maven
# files (the pom inside the jar and beside it, the sources and Javadoc jars), and a Java program,
# compiled with plain javac against the installed jar and run with nothing but that jar (no
# properties, no library path), which must load both libraries from the jar and query the test
# cluster.
#
#   install-test.sh BUILD_DIR VERSION
set -euo pipefail
build=${1:?build directory missing}
version=${2:?version missing}
here=$(cd "$(dirname "$0")" && pwd)
scripts=$here/../../scripts

work=$(mktemp -d "${TMPDIR:-/tmp}/tidewire-install-test.XXXXXX")
# The server runs as its own user, who cannot enter $work.
cluster=$(mktemp -d -u "${TMPDIR:-/tmp}/tidewire-pg.XXXXXX")
trap '"$scripts/pg-cluster.sh" stop "$cluster"; rm -rf "$work"' EXIT
fail() { echo "install-test: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }

libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
jar=$prefix/share/java/tidewire.jar
for file in "$prefix/$libdir/libtidewire.so.$version" "$prefix/$libdir/libtidewire_memory.so.$version" \
            "$prefix/$libdir/libtidewire.so" "$prefix/$libdir/libtidewire_memory.so" "$jar" \
            "$prefix/$libdir/cmake/tidewire/tidewire-config.cmake"; do
    [ -e "$file" ] || fail "not installed: ${file#"$prefix"/}"
done
soname=$(readelf -d "$prefix/$libdir/libtidewire.so.$version" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libtidewire.so.$version" ] || fail "SONAME is '$soname', expected libtidewire.so.$version"
if grep -q '^CMAKE_BUILD_TYPE:[A-Z]*=Release$' "$build/CMakeCache.txt"; then
    if readelf -S "$prefix/$libdir/libtidewire.so.$version" | grep -qE '\.symtab|\.debug_'; then
        fail "the Release library is not stripped"
    fi
fi

pom=$prefix/share/java/tidewire.pom
for file in "$pom" "$prefix/share/java/tidewire-sources.jar" "$prefix/share/java/tidewire-javadoc.jar"; do
    [ -f "$file" ] || fail "not installed: ${file#"$prefix"/}"
done
for coordinate in "<groupId>com.velk.replication</groupId>" "<artifactId>tidewire</artifactId>" \
                  "<version>$version</version>"; do
    grep -qF "$coordinate" "$pom" || fail "tidewire.pom lacks $coordinate"
done
maven=META-INF/maven/com.velk.replication/tidewire
unzip -p "$jar" "$maven/pom.xml" | cmp -s - "$pom" || fail "the jar's $maven/pom.xml differs from tidewire.pom"
unzip -p "$jar" "$maven/pom.properties" | grep -qx "version=$version" || fail "the jar's pom.properties lacks version=$version"
unzip -l "$prefix/share/java/tidewire-sources.jar" | grep -q ' com/velk/replication/backend/lpq/LTideWire.java$' ||
    fail "tidewire-sources.jar lacks LTideWire.java"
unzip -l "$prefix/share/java/tidewire-sources.jar" | grep -q ' com/velk/replication/backend/lpq/BuildVersion.java$' ||
    fail "tidewire-sources.jar lacks the generated BuildVersion.java"
unzip -l "$prefix/share/java/tidewire-javadoc.jar" | grep -q ' com/velk/replication/backend/lpq/LTideWire.html$' ||
    fail "tidewire-javadoc.jar lacks LTideWire.html"

cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" -DEXPECTED_VERSION="$version" \
    >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "find_package(tidewire) failed"; }
grep 'tidewire '"$version"':' "$work/consumer.log"

"$scripts/pg-cluster.sh" start "$cluster"
# shellcheck disable=SC1091
. "$cluster/env"
# The jar's own copies come before java.library.path, so a system-wide install (the Debian
# package's, of this version or another) plays no part: the default library path is kept.
cd "$work"
javac -d "$work/program" -cp "$jar" "$here/LoadCheck.java" || fail "javac could not compile a program against the jar"
java -cp "$jar:$work/program" LoadCheck "(extracted to" "$version"
