#!/usr/bin/env bash
# Everything from a fresh machine: install dependencies, build every tree once, then run the test
# legs, several side by side. The trees, each beside BUILD_DIR:
#   BUILD_DIR       the library for this machine, plain and with AddressSanitizer/UBSan
#   linux-i386      built with -m32
#   windows-x86_64  built with mingw-w64 against a Windows libpq.dll
#   windows-i386    built with mingw-w64
#   linux-aarch64   cross-compiled with an unpacked aarch64 GCC; its jar carries every target's
#                   libraries, so it is built last
# The legs (README.md, "Tests", says what each covers and how long it takes):
#   host            ctest of the main tree but java-sanitized: unit, the Java suite, exports,
#                   install, deb, javadoc, bench-smoke
#   host-sanitized  the Java suite on the sanitized build
#   linux-i386      unit, exports and the Java suite under the 32-bit JVM
#   windows-x86_64  unit under wine, exports, and the Java suite in a Windows JVM under wine but
#                   for the tests that start Linux programs
#   windows-i386    its decorated exports and its imports
#   linux-aarch64   exports, unit and the Java suite in an arm64 JVM under qemu-user
#   versions        the suite's tests of the server and libpq against other PostgreSQL servers
#                   and libpq versions, one cell per libpq major (scripts/test-versions.sh --ci)
# Arguments go to each ctest. Each leg writes BUILD_DIR-logs/LEG.log; a line says when it starts,
# and one when it ends, with its time, and on a failure its failing ctest tests and Java tests,
# and the end of its log. TIDEWIRE_TEST_LEGS runs that many legs at a time (default: 2 on up to
# 4 processors, else 4); TIDEWIRE_TEST_ONLY="leg ..." runs only those legs (building only the
# trees they need, and the trees before linux-aarch64 for it).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
logs=$build-logs
started_at=$(date +%s)
# The longest first (as measured on two processors), so that no long leg is left to run alone.
all_legs=(versions host linux-aarch64 windows-x86_64 host-sanitized linux-i386 windows-i386)
read -r -a legs <<<"${TIDEWIRE_TEST_ONLY:-${all_legs[*]}}"
if [ -z "${TIDEWIRE_TEST_LEGS:-}" ]; then
    TIDEWIRE_TEST_LEGS=$(( $(nproc) <= 4 ? 2 : 4 ))
fi
ctest_args=("$@")

since() { echo $(( $(date +%s) - $1 )); }
fail() { echo "test: $* (after $(since "$started_at") s)" >&2; exit 1; }
wants() { [[ " ${legs[*]} " == *" $1 "* ]]; }

"$root/scripts/setup.sh" --linux-i386 --linux-aarch64 --windows || fail "setup failed"
mkdir -p "$logs"

# The Windows libpq and JDK are fetched once for both Windows builds; what the other targets fetch
# is kept beside the build directory too, for later runs.
export TIDEWIRE_WINDOWS_DEPS=${TIDEWIRE_WINDOWS_DEPS:-$build-windows-deps}
export TIDEWIRE_AARCH64_DEPS=${TIDEWIRE_AARCH64_DEPS:-$build-linux-aarch64-deps}

# --- The trees, one after the other: each build keeps every processor busy by itself ---------
build_tree() {
    local target=$1 tree=$build options=() t0
    t0=$(date +%s)
    if [ "$target" = host ]; then
        options=(-DTIDEWIRE_TESTS=ON -DTIDEWIRE_SANITIZED_COPY=ON)
    else
        tree=$build-$target
        options=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/$target.cmake" -DTIDEWIRE_TESTS=ON)
        if [ "$target" = linux-aarch64 ]; then
            # A jar of every target, loaded by the arm64 JVM: it must pick its own platform's copy.
            local natives=("$build/jar-natives" "$build"-{linux-i386,windows-x86_64,windows-i386}/jar-natives)
            options+=(-DTIDEWIRE_JAR_EXTRA_NATIVES="$(IFS=';'; echo "${natives[*]}")")
        fi
    fi
    echo "test: building $target"
    BUILD_DIR=$tree "$root/scripts/build.sh" "${options[@]}" >"$logs/build-$target.log" 2>&1 || {
        tail -n 60 "$logs/build-$target.log"
        fail "the build of $target FAILED (see $logs/build-$target.log)"
    }
    echo "test: built $target in $(since "$t0") s"
}
trees=(host)
if wants linux-aarch64; then
    trees+=(linux-i386 windows-x86_64 windows-i386 linux-aarch64)
else
    for target in linux-i386 windows-x86_64 windows-i386; do wants $target && trees+=("$target"); done
fi
for target in "${trees[@]}"; do build_tree "$target"; done

# --- The legs, TIDEWIRE_TEST_LEGS at a time, the longest first -------------------------------
run_leg() {
    case "$1" in
    host) cd "$build" && ctest --output-on-failure -E '^java-sanitized$' "${ctest_args[@]}" ;;
    host-sanitized) cd "$build" && ctest --output-on-failure -R '^java-sanitized$' "${ctest_args[@]}" ;;
    versions)
        # Side by side with other legs: fewer cells at a time than alone.
        BUILD_DIR=$build "$root/scripts/test-versions.sh" --jobs "$(( $(nproc) < 4 ? 2 : 5 ))" --ci ;;
    *) cd "$build-$1" && ctest --output-on-failure "${ctest_args[@]}" ;;
    esac
}

# What failed in a leg's log: ctest's list, the Java tests (run-java-tests.sh names them), the
# version cells (test-versions.sh names them and their tests).
failures() {
    grep -a -E '^[[:space:]]*[0-9]+ - .* \((Failed|Timeout|SEGFAULT|Subprocess aborted|Not Run|Exception|.*)\)$|^run-java-tests: failed: |^test-versions: .*FAILED' "$1" |
        sed -E 's/^[[:space:]]*[0-9]+ - /ctest test: /; s/^run-java-tests: failed: /Java test: /' | awk '!seen[$0]++' | head -n 60
}

declare -A running=()
failed_legs=()
summary=()
finish() {
    local pid=$1 status=$2 entry=${running[$1]}
    local leg=${entry% *} t0=${entry##* }
    unset "running[$pid]"
    if [ "$status" = 0 ]; then
        echo "test: leg $leg passed in $(since "$t0") s"
        grep -a -E '^ *[0-9]+/[0-9]+ Test +#|^test-versions: ' "$logs/$leg.log" | sed 's/^ */    /'
        summary+=("$leg: passed in $(since "$t0") s")
    else
        echo "test: leg $leg FAILED in $(since "$t0") s (exit $status); the end of $logs/$leg.log:"
        tail -n 150 "$logs/$leg.log" | sed "s/^/[$leg] /"
        echo "test: leg $leg FAILED; what failed:"
        failures "$logs/$leg.log" | sed 's/^/    /'
        failed_legs+=("$leg")
        summary+=("$leg: FAILED in $(since "$t0") s: $(failures "$logs/$leg.log" | head -n 5 | sed 's/^ *//' | paste -s -d ';' -)")
    fi
}
wait_one() {
    local pid status=0
    wait -n -p pid "${!running[@]}" || status=$?
    finish "$pid" "$status"
}
for leg in "${all_legs[@]}"; do
    wants "$leg" || continue
    while [ ${#running[@]} -ge "$TIDEWIRE_TEST_LEGS" ]; do wait_one; done
    echo "test: leg $leg started"
    (run_leg "$leg") >"$logs/$leg.log" 2>&1 &
    running[$!]="$leg $(date +%s)"
done
while [ ${#running[@]} -gt 0 ]; do wait_one; done

echo "test: the legs ($TIDEWIRE_TEST_LEGS at a time on $(nproc) processors), $(since "$started_at") s after the start:"
printf '    %s\n' "${summary[@]}"
[ ${#failed_legs[@]} -eq 0 ] || fail "FAILED: ${failed_legs[*]}"
echo "test: all passed in $(since "$started_at") s"
