#!/usr/bin/env bash
# Checks that a built library exports exactly the JNI entry points of LTideWire's native methods,
# named as the JVM of its platform looks them up, and nothing else:
#
#   check-exports.sh LIBRARY TIDEWIRE_JAR
#
# The expected names come from the compiled binding (javap -s): Java_<class>_<short name>, and on
# 32-bit Windows the __stdcall decoration _Java_<class>_<short name>@N, N the bytes of all
# arguments (4 for JNIEnv*, jclass and every JNI type but jlong and jdouble, 8 for those two). The
# library may be an ELF shared object (nm) or a Windows DLL (objdump); a DLL must also import no
# compiler runtime DLL, which a Windows JVM's process would not have.
set -euo pipefail
library=${1:?usage: check-exports.sh LIBRARY TIDEWIRE_JAR}
jar=${2:?tidewire.jar missing}
class=com.velk.replication.backend.lpq.LTideWire
prefix=Java_${class//./_}_
work=$(mktemp -d "${TMPDIR:-/tmp}/tidewire-exports.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "check-exports: $*" >&2; exit 1; }
[ -f "$library" ] || fail "$library not found"

case "$(head -c 4 "$library" | od -An -c | tr -d ' ')" in
*ELF*) format=elf ;;
MZ*) format=pe ;;
*) fail "$library is neither an ELF object nor a DLL" ;;
esac
decorated=no
if [ $format = pe ]; then
    objdump=x86_64-w64-mingw32-objdump
    command -v $objdump >/dev/null || fail "$objdump not found (install mingw-w64)"
    $objdump -f "$library" | grep -q 'file format pei-i386' && decorated=yes
fi

# "  public static native long PQexec(long, java.lang.String);" then "    descriptor: (JLjava/lang/String;)J"
javap -s -p -cp "$jar" "$class" | awk -v prefix="$prefix" -v decorated=$decorated '
    function shortName(name,    out, i, c) {
        out = ""
        for (i = 1; i <= length(name); i++) {
            c = substr(name, i, 1)
            if (c == "_") out = out "_1"
            else if (c ~ /[A-Za-z0-9]/) out = out c
            else { printf "unexpected character in native name %s\n", name > "/dev/stderr"; exit 1 }
        }
        return out
    }
    function argumentBytes(descriptor,    bytes, i, c, params) {
        params = substr(descriptor, 2, index(descriptor, ")") - 2)
        bytes = 8  # JNIEnv* and jclass
        for (i = 1; i <= length(params); i++) {
            c = substr(params, i, 1)
            if (c == "[") { while (substr(params, i, 1) == "[") i++; c = substr(params, i, 1); if (c == "L") i = index(substr(params, i), ";") + i - 1; bytes += 4 }
            else if (c == "L") { i = index(substr(params, i), ";") + i - 1; bytes += 4 }
            else if (c == "J" || c == "D") bytes += 8
            else bytes += 4
        }
        return bytes
    }
    / native / && / static / {
        name = $0; sub(/\(.*/, "", name); sub(/.* /, "", name); pending = name; next
    }
    pending != "" && /descriptor:/ {
        symbol = prefix shortName(pending)
        if (decorated == "yes") symbol = "_" symbol "@" argumentBytes($2)
        print symbol
        pending = ""
    }' | sort >"$work/expected"
natives=$(wc -l <"$work/expected")
[ "$natives" -eq 244 ] || fail "LTideWire declares $natives natives, not 244"

if [ $format = elf ]; then
    nm -D --defined-only "$library" | awk 'NF >= 2 { print $NF }' | sort >"$work/exported"
else
    $objdump -p "$library" >"$work/table"
    awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && NF == 0 { exit } on { print $NF }' \
        "$work/table" | sort >"$work/exported"
    runtime=$(awk '/DLL Name:/ { print $3 }' "$work/table" | grep -iE '^(libgcc|libstdc\+\+|libwinpthread)' || true)
    [ -z "$runtime" ] || fail "$library imports compiler runtime DLLs: $runtime"
fi

missing=$(comm -23 "$work/expected" "$work/exported")
stray=$(comm -13 "$work/expected" "$work/exported")
[ -z "$missing" ] || echo "check-exports: natives without their export in $library:"$'\n'"$missing" >&2
[ -z "$stray" ] || echo "check-exports: exports of $library that are no native of LTideWire:"$'\n'"$stray" >&2
[ -z "$missing" ] && [ -z "$stray" ] || exit 1
echo "check-exports: $library exports exactly the $natives entry points of LTideWire"
