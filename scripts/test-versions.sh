#!/usr/bin/env bash
# Runs the Java suite (natively, with -Xcheck:jni) against other PostgreSQL servers and with other
# libpq versions, one cell (server major, libpq major) at a time or several side by side:
#
#   test-versions.sh [--jobs N] --server S --libpq L     one cell, e.g. --server 17 --libpq 17
#   test-versions.sh [--jobs N] CELL...                  cells written S/L, e.g. 12/15 19/19
#   test-versions.sh [--jobs N] --ci                     one cell per libpq major, as CI runs them
#   test-versions.sh [--jobs N] --all                    every server 12-19 with libpq 15, and
#                                                        every libpq 16-19 with server 15 and its own
#
# Launcher options after -- pick what each cell runs, e.g. -- --select-class com.velk.replication.tests.X;
# without them a cell runs the suite but for the test classes that involve neither the server nor
# libpq, which would only repeat what the java leg shows (no_server_nor_libpq below; a new class
# runs in every cell unless named there).
#
# Version 15 is this machine's own server and libpq (Debian's); the others are those of
# scripts/fetch-pg-versions.sh, fetched on first use. The library and the tests come from BUILD_DIR
# (default: build), configured with -DTIDEWIRE_TESTS=ON. Each cell's output goes to
# BUILD_DIR/versions/server-S-libpq-L.log; a line per cell says whether it passed and how long it
# took. --jobs runs N cells at a time (default: three per processor, at most 8).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD_DIR:-$root/build}" && pwd)

ci_cells=(12/15 16/16 17/17 18/18 19/19)
all_cells=(12/15 13/15 14/15 16/15 17/15 18/15 19/15 15/16 15/17 15/18 15/19 16/16 17/17 18/18 19/19)
# A cell keeps about a third of a processor busy: most of its time the tests wait for the server.
jobs=$(( 3 * $(nproc) < 8 ? 3 * $(nproc) : 8 ))
cells=()
server="" libpq=""
while [ $# -gt 0 ]; do
    case "$1" in
    --jobs) jobs=${2:?number of jobs missing}; shift 2 ;;
    --server) server=${2:?server major missing}; shift 2 ;;
    --libpq) libpq=${2:?libpq major missing}; shift 2 ;;
    --ci) cells+=("${ci_cells[@]}"); shift ;;
    --all) cells+=("${all_cells[@]}"); shift ;;
    */*) cells+=("$1"); shift ;;
    --) shift; break ;;
    *) echo "test-versions: unknown argument $1" >&2; exit 2 ;;
    esac
done
selectors=("$@")
# Library loading, exports, records and positions in Java, the test kit's own programs: the same
# whatever the server or libpq.
no_server_nor_libpq=(ExportsTest LoadingTest NullBoxRaiseTest StreamContextTest TextCrossingTest ExtendedTest
                     ProgramTest)
if [ ${#selectors[@]} -eq 0 ]; then
    selectors=(--scan-class-path
               --exclude-classname "^com\.velk\.replication\.tests\.($(IFS='|'; echo "${no_server_nor_libpq[*]}"))\$")
fi
if [ -n "$server$libpq" ]; then cells+=("${server:-15}/${libpq:-15}"); fi
[ ${#cells[@]} -gt 0 ] || { echo "usage: test-versions.sh [--jobs N] --server S --libpq L | CELL... | --ci | --all" >&2; exit 2; }
# A cell named twice runs once.
mapfile -t cells < <(printf '%s\n' "${cells[@]}" | awk '!seen[$0]++')

majors=()
for cell in "${cells[@]}"; do
    for major in "${cell%/*}" "${cell#*/}"; do
        [ "$major" = 15 ] || [[ " ${majors[*]} " == *" $major "* ]] || majors+=("$major")
    done
done
[ ${#majors[@]} -eq 0 ] || "$root/scripts/fetch-pg-versions.sh" "${majors[@]}"
versions=$("$root/scripts/fetch-pg-versions.sh" --print-dir)

library=$(readlink -f "$build/libtidewire.so")
memory=$(readlink -f "$build/libtidewire_memory.so")
testkit=$build/tests/libtidewire_testkit.so
[ -f "$library" ] && [ -f "$testkit" ] && [ -d "$build/test-classes" ] ||
    { echo "test-versions: no library or tests in $build (build with -DTIDEWIRE_TESTS=ON)" >&2; exit 1; }
mkdir -p "$build/versions"

# One cell; its exit status is the suite's.
run_cell() {
    local server=$1 libpq=$2 options=()
    [ "$server" = 15 ] || options+=(--server "$versions/$server/bin")
    [ "$libpq" = 15 ] || options+=(--libpq "$versions/$libpq/libpq")
    TIDEWIRE_EXPECT_SERVER_MAJOR=$server TIDEWIRE_EXPECT_LIBPQ_MAJOR=$libpq TIDEWIRE_MEMORY_LIBRARY=$memory \
        TIDEWIRE_OTHER_VERSION=$build/other-version \
        "$root/scripts/run-java-tests.sh" "${options[@]}" "$library" "$testkit" "$build/tidewire.jar" \
        "$build/test-classes" "${selectors[@]}"
}

declare -A started=()
failed=0
report() {
    local pid=$1 status=$2 cell=${started[$1]}
    local seconds=$(( $(date +%s) - ${cell##* } ))
    cell=${cell% *}
    if [ "$status" = 0 ]; then
        echo "test-versions: server ${cell%/*} with libpq ${cell#*/} passed in ${seconds}s"
    else
        local log=$build/versions/server-${cell%/*}-libpq-${cell#*/}.log
        echo "test-versions: server ${cell%/*} with libpq ${cell#*/} FAILED in ${seconds}s (see $log)"
        grep -a '^run-java-tests: failed: ' "$log" | head -n 20 | sed "s/^run-java-tests: failed: /test-versions: server ${cell%/*} with libpq ${cell#*/} FAILED: /"
        failed=1
    fi
    unset "started[$pid]"
}
wait_one() {
    local pid status
    status=0
    wait -n -p pid "${!started[@]}" || status=$?
    report "$pid" "$status"
}
for cell in "${cells[@]}"; do
    while [ ${#started[@]} -ge "$jobs" ]; do wait_one; done
    run_cell "${cell%/*}" "${cell#*/}" >"$build/versions/server-${cell%/*}-libpq-${cell#*/}.log" 2>&1 &
    started[$!]="$cell $(date +%s)"
done
while [ ${#started[@]} -gt 0 ]; do wait_one; done
exit $failed
