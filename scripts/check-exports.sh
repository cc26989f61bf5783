#!/usr/bin/env bash
# Checks that a built library exports exactly the JNI entry points of LTideWire's native methods,
# named as the JVM of its platform looks them up, and nothing else; with MEMORY_LIBRARY, that the
# NativeMemory companion library exports exactly NativeMemory's:
#
#   check-exports.sh LIBRARY TIDEWIRE_JAR [MEMORY_LIBRARY]
#
# A Linux library must also load on older hosts: it may need no libstdc++ or libgcc_s (the
# compiler's runtime is linked in), and the glibc symbol versions it needs, which are listed, may
# not rise above TIDEWIRE_GLIBC_CEILING (default 2.28, the glibc of the oldest enterprise
# distributions still supported).
# The expected names come from the compiled binding (javap -s): Java_<class>_<short name>, and on
# 32-bit Windows the __stdcall decoration _Java_<class>_<short name>@N, N the bytes of all
# arguments (4 for JNIEnv*, jclass and every JNI type but jlong and jdouble, 8 for those two). The
# library may be an ELF shared object (nm) or a Windows DLL (objdump); a DLL must also import no
# compiler runtime DLL, which a Windows JVM's process would not have.
set -euo pipefail
library=${1:?usage: check-exports.sh LIBRARY TIDEWIRE_JAR}
jar=${2:?tidewire.jar missing}
class=com.velk.replication.backend.lpq.LTideWire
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
# expected CLASS: the exported names of CLASS's natives.
expected() {
javap -s -p -cp "$jar" "$1" | awk -v prefix="Java_${1//./_}_" -v decorated=$decorated '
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
    # An overloaded native is looked up by its long name: the short name, "__" and its mangled
    # argument types.
    function longSuffix(descriptor,    params, out, i, c) {
        params = substr(descriptor, 2, index(descriptor, ")") - 2)
        out = "__"
        for (i = 1; i <= length(params); i++) {
            c = substr(params, i, 1)
            if (c == "/") out = out "_"
            else if (c == ";") out = out "_2"
            else if (c == "[") out = out "_3"
            else if (c == "_") out = out "_1"
            else out = out c
        }
        return out
    }
    pending != "" && /descriptor:/ {
        count++; names[count] = pending; descriptors[count] = $2; overloads[pending]++
        pending = ""
    }
    END {
        for (i = 1; i <= count; i++) {
            symbol = prefix shortName(names[i])
            if (overloads[names[i]] > 1) symbol = symbol longSuffix(descriptors[i])
            if (decorated == "yes") symbol = "_" symbol "@" argumentBytes(descriptors[i])
            print symbol
        }
    }' | sort
}
expected "$class" >"$work/expected"
natives=$(wc -l <"$work/expected")
[ "$natives" -eq 244 ] || fail "LTideWire declares $natives natives, not 244"

# exported LIBRARY: its exported names.
exported() {
    if [ $format = elf ]; then
        nm -D --defined-only "$1" | awk 'NF >= 2 { print $NF }' | sort
    else
        $objdump -p "$1" >"$work/table"
        awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && NF == 0 { exit } on { print $NF }' \
            "$work/table" | sort
        runtime=$(awk '/DLL Name:/ { print $3 }' "$work/table" | grep -iE '^(libgcc|libstdc\+\+|libwinpthread)' || true)
        [ -z "$runtime" ] || fail "$1 imports compiler runtime DLLs: $runtime"
    fi
}

# compare EXPECTED EXPORTED LIBRARY CLASS
compare() {
    missing=$(comm -23 "$1" "$2")
    stray=$(comm -13 "$1" "$2")
    [ -z "$missing" ] || echo "check-exports: natives without their export in $3:"$'\n'"$missing" >&2
    [ -z "$stray" ] || echo "check-exports: exports of $3 that are no native of $4:"$'\n'"$stray" >&2
    [ -z "$missing" ] && [ -z "$stray" ] || exit 1
}

# runtime_needs LIBRARY: no compiler runtime among its dependencies, and glibc versions no newer
# than the ceiling.
ceiling=${TIDEWIRE_GLIBC_CEILING:-2.28}
runtime_needs() {
    local needed versions newest
    needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    if grep -E '^(libstdc\+\+|libgcc_s)\.' <<<"$needed"; then
        fail "$1 needs the compiler's runtime libraries above; link them statically"
    fi
    versions=$(objdump -T "$1" | grep -oE '\(GLIBC_[0-9.]+\)' | tr -d '()' | sed 's/^GLIBC_//' | sort -uV)
    echo "check-exports: $(basename "$1") needs glibc" $versions
    newest=$(printf '%s\n' $versions "$ceiling" | sort -V | tail -n 1)
    if [ -n "$versions" ] && [ "$newest" != "$ceiling" ]; then
        objdump -T "$1" | awk -v c="$ceiling" 'match($0, /\(GLIBC_[0-9.]+\)/) { print }' |
            while read -r line; do
                v=$(grep -oE 'GLIBC_[0-9.]+' <<<"$line" | sed 's/GLIBC_//')
                [ "$(printf '%s\n' "$v" "$ceiling" | sort -V | tail -n 1)" = "$ceiling" ] || echo "  $line" >&2
            done
        fail "$1 needs glibc symbol versions above GLIBC_$ceiling (listed above)"
    fi
}

exported "$library" >"$work/exported"
compare "$work/expected" "$work/exported" "$library" "$class"
[ $format = elf ] && runtime_needs "$library"
echo "check-exports: $library exports exactly the $natives entry points of $class"

memory=${3:-}
if [ -n "$memory" ]; then
    [ -f "$memory" ] || fail "$memory not found"
    expected com.velk.replication.backend.lpq.NativeMemory >"$work/expected-memory"
    exported "$memory" >"$work/exported-memory"
    compare "$work/expected-memory" "$work/exported-memory" "$memory" NativeMemory
    [ $format = elf ] && runtime_needs "$memory"
    echo "check-exports: $memory exports exactly the $(wc -l <"$work/expected-memory") entry points of NativeMemory"
fi
