#!/usr/bin/env bash
# Runs the Java tests in a real JVM (-Xcheck:jni) that loads the built library, against a
# throwaway PostgreSQL cluster that is removed afterwards whatever the tests did.
#
#   run-java-tests.sh [--sanitized] LIBRARY TESTKIT TIDEWIRE_JAR TEST_CLASSES [launcher options]
#
# Without launcher options every test class is run. --sanitized preloads the compiler's
# AddressSanitizer runtime for a library built with -fsanitize=address,undefined. The run fails
# if the JVM prints a JNI warning or a sanitizer prints a report, even when JUnit passed.
set -uo pipefail

sanitized=no
if [ "${1:-}" = --sanitized ]; then sanitized=yes; shift; fi
library=${1:?library path missing}
testkit=${2:?test kit path missing}
jar=${3:?tidewire.jar missing}
classes=${4:?test classes missing}
shift 4
selectors=("$@")
[ ${#selectors[@]} -gt 0 ] || selectors=(--scan-class-path)

here=$(cd "$(dirname "$0")" && pwd)
junit=/usr/share/java/junit-platform-console-standalone.jar
cluster=$(mktemp -d -u "${TMPDIR:-/tmp}/tidewire-pg.XXXXXX")
log=$(mktemp "${TMPDIR:-/tmp}/tidewire-java-tests.XXXXXX")
cleanup() {
    "$here/pg-cluster.sh" stop "$cluster"
    rm -f "$log"
}
trap cleanup EXIT

"$here/pg-cluster.sh" start "$cluster" || exit 1
# shellcheck disable=SC1091
. "$cluster/env"
export TIDEWIRE_PG_CLUSTER="$here/pg-cluster.sh"

jvm_env=()
if [ $sanitized = yes ]; then
    asan=$(${CXX:-g++} -print-file-name=libasan.so)
    [ -f "$asan" ] || { echo "run-java-tests: libasan.so not found" >&2; exit 1; }
    # The JVM handles its own SIGSEGVs (safepoints, implicit null checks); leaks are not tracked
    # across a JVM, whose own allocations never end. A request the heap cannot meet returns null,
    # as without the sanitizer, so the library's answer to a huge buffer size is what is tested.
    jvm_env=(env "LD_PRELOAD=$asan"
        "ASAN_OPTIONS=handle_segv=0:detect_leaks=0:allow_user_segv_handler=1:abort_on_error=1:allocator_may_return_null=1"
        "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
fi

"${jvm_env[@]}" java -Xcheck:jni -Xss4m \
    -Dtidewire.library="$library" -Dtidewire.testkit="$testkit" \
    -cp "$junit:$classes:$jar" org.junit.platform.console.ConsoleLauncher --disable-banner --disable-ansi-colors --details=tree --include-engine=junit-jupiter \
    --fail-if-no-tests "${selectors[@]}" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

# JNI misuse that -Xcheck:jni reports as a warning does not fail a test by itself. The sanitizer's
# note that it returned null for a request it cannot meet is no problem report.
if grep -E 'WARNING in native method|FATAL ERROR in native method|WARNING: JNI|AddressSanitizer|runtime error:|LeakSanitizer' "$log" |
    grep -vE '==[0-9]+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes$' >/dev/null; then
    echo "run-java-tests: the JVM or a sanitizer reported a problem (see above)" >&2
    status=1
fi
exit "$status"
