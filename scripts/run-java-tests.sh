#!/usr/bin/env bash
# Runs the Java tests in a real JVM (-Xcheck:jni) that loads the built library, against a
# throwaway PostgreSQL cluster that is removed afterwards whatever the tests did.
#
#   run-java-tests.sh [--sanitized] [--platform P] [--server BINDIR] [--libpq LIBDIR]
#                     LIBRARY TESTKIT TIDEWIRE_JAR TEST_CLASSES [launcher options]
#
# The NativeMemory companion library is TIDEWIRE_MEMORY_LIBRARY, or the one beside LIBRARY.
# TIDEWIRE_OTHER_VERSION names a folder with both libraries built as another version, which the
# loading tests expect to be refused (-Dtidewire.test.other-version).
#
# Without launcher options every test class is run. --sanitized preloads the compiler's
# AddressSanitizer runtime for a library built with -fsanitize=address,undefined. The run fails
# if the JVM prints a JNI warning or a sanitizer prints a report, even when JUnit passed.
#
# --server runs the cluster on the PostgreSQL server in BINDIR (see pg-cluster.sh) instead of this
# machine's. --libpq puts LIBDIR first on the JVM's LD_LIBRARY_PATH, so that the library and the
# programs the tests start load the libpq.so.5 found there (scripts/fetch-pg-versions.sh makes
# such folders); the server's own programs keep theirs.
#
# --platform picks the JVM of a library built for another target, against the same cluster:
#   linux-i386      the 32-bit JVM installed beside the default one ($TIDEWIRE_JAVA_I386 if set)
#   linux-aarch64   the arm64 JVM of scripts/fetch-linux-aarch64-deps.sh (in $TIDEWIRE_AARCH64_DEPS)
#                   under qemu-user (scripts/java-under-qemu.sh), which also starts the child JVMs
#                   of the tests (-Dtidewire.java); a host JVM beside it (the test kit's
#                   HostLauncher) starts every program and child JVM of the tests
#                   (-Dtidewire.test.launcher), so that the emulated JVM never forks
#   windows-x86_64  the Windows JDK of scripts/fetch-windows-deps.sh (in $TIDEWIRE_WINDOWS_DEPS),
#                   under wine; tests tagged "linux-programs" (they start psql, nm or a script)
#                   are left out
set -uo pipefail

sanitized=no
platform=native
libpq_dir=""
while :; do
    case "${1:-}" in
    --sanitized) sanitized=yes; shift ;;
    --platform) platform=${2:?platform missing}; shift 2 ;;
    --server) export TIDEWIRE_PG_BINDIR=${2:?server binary folder missing}; shift 2 ;;
    --libpq) libpq_dir=${2:?libpq folder missing}; shift 2 ;;
    *) break ;;
    esac
done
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
launcher_dir=""
cleanup() {
    "$here/pg-cluster.sh" stop "$cluster"
    rm -f "$log"
    if [ -n "$launcher_dir" ]; then
        kill "$launcher_pid" 2>/dev/null
        wait "$launcher_pid" 2>/dev/null
        rm -rf "$launcher_dir"
    fi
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

if [ -n "$libpq_dir" ]; then
    [ -e "$libpq_dir/libpq.so.5" ] || { echo "run-java-tests: no libpq.so.5 in $libpq_dir" >&2; exit 1; }
    [ ${#jvm_env[@]} -gt 0 ] || jvm_env=(env)
    jvm_env+=("LD_LIBRARY_PATH=$libpq_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}")
fi

memory=${TIDEWIRE_MEMORY_LIBRARY:-$(dirname "$library")/libtidewire_memory.so}

java=(java)
path_of() { printf '%s' "$1"; }
separator=:
launcher_options=()
case "$platform" in
native) ;;
linux-i386)
    i386_java=${TIDEWIRE_JAVA_I386:-}
    if [ -z "$i386_java" ]; then
        for candidate in /usr/lib/jvm/java-17-openjdk-i386/bin/java /usr/lib/jvm/*-i386/bin/java; do
            if [ -x "$candidate" ]; then i386_java=$candidate; break; fi
        done
    fi
    [ -n "$i386_java" ] || { echo "run-java-tests: no 32-bit JVM found (scripts/setup.sh --linux-i386)" >&2; exit 1; }
    java=("$i386_java")
    ;;
linux-aarch64)
    export TIDEWIRE_AARCH64_DEPS=${TIDEWIRE_AARCH64_DEPS:?TIDEWIRE_AARCH64_DEPS names no folder}
    java=("$here/java-under-qemu.sh" -Dtidewire.java="$here/java-under-qemu.sh")
    # The emulated JVM starts no process itself (a fork under qemu-user can hang before exec):
    # the test kit asks this host JVM to start its programs and child JVMs, over a Unix socket.
    launcher_dir=$(mktemp -d "${TMPDIR:-/tmp}/tw-launch.XXXXXX")
    java -cp "$classes" com.velk.replication.testkit.HostLauncher "$launcher_dir/socket" &
    launcher_pid=$!
    for _ in $(seq 600); do
        [ -S "$launcher_dir/socket" ] || ! kill -0 "$launcher_pid" 2>/dev/null && break
        sleep 0.1
    done
    [ -S "$launcher_dir/socket" ] || { echo "run-java-tests: the host launcher did not start" >&2; exit 1; }
    java+=(-Dtidewire.test.launcher="$launcher_dir/socket")
    ;;
windows-x86_64)
    deps=${TIDEWIRE_WINDOWS_DEPS:?TIDEWIRE_WINDOWS_DEPS names no folder}
    # Linux paths as the Windows side sees them, on wine's drive for the root folder.
    path_of() { printf 'Z:%s' "${1//\//\\}"; }
    separator=';'
    PGPASSFILE=$(path_of "$PGPASSFILE")
    export PGPASSFILE
    java=("$here/run-under-wine.sh" "$deps/jdk/bin/java.exe")
    library=$(path_of "$library")
    testkit=$(path_of "$testkit")
    memory=$(path_of "$memory")
    launcher_options=(--exclude-tag linux-programs)
    ;;
*)
    echo "run-java-tests: unknown platform $platform" >&2
    exit 2
    ;;
esac

test_properties=()
test_properties+=(-Dtidewire.diagnostics=off)   # the library's own lines; tests that read them run a child JVM
[ -z "${TIDEWIRE_OTHER_VERSION:-}" ] ||
    test_properties+=("-Dtidewire.test.other-version=$(path_of "$TIDEWIRE_OTHER_VERSION")")

"${jvm_env[@]}" "${java[@]}" -Xcheck:jni -Xss4m -Dtidewire.platform="$platform" "${test_properties[@]}" \
    -Dtidewire.library="$library" -Dtidewire.memory.library="$memory" -Dtidewire.testkit="$testkit" \
    -cp "$(path_of "$junit")$separator$(path_of "$classes")$separator$(path_of "$jar")" \
    org.junit.platform.console.ConsoleLauncher --disable-banner --disable-ansi-colors --details=tree --include-engine=junit-jupiter \
    --fail-if-no-tests "${launcher_options[@]}" "${selectors[@]}" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

# JNI misuse that -Xcheck:jni reports as a warning does not fail a test by itself. Under wine the
# JDK's own java.net.NetworkInterface.getAll overruns its local reference capacity by one; that
# warning, and only with that frame under it, is allowed. The sanitizer's note that it returned
# null for a request it cannot meet is no problem report.
allowed_jdk_warning='WARNING: JNI local refs: 33, exceeds capacity: 32'
if awk -v allowed="$allowed_jdk_warning" '
        # The allowed warning may follow text without a line end on the same line.
        pending && /^[ \t]+at java\.net\.NetworkInterface\.getAll\(/ { pending = 0; next }
        pending { print "unexplained: " allowed; exit }
        index($0, allowed) > 0 { sub(allowed, ""); pending = 1 }
        /==[0-9]+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes$/ { next }
        /WARNING in native method|FATAL ERROR in native method|WARNING: JNI|AddressSanitizer|runtime error:|LeakSanitizer/ { print; exit }
        END { if (pending) print "unexplained: " allowed }
    ' "$log" | grep . >/dev/null; then
    echo "run-java-tests: the JVM or a sanitizer reported a problem (see above)" >&2
    status=1
fi
# The library's diagnostics make the output long, and a failing run's output may be shortened on
# its way to a report: the tests that failed, once more at its end, each on a line of its own
# with the path to it in the tree (class > method > case) and the reason.
failed='✘|\[X\]'
if [ "$status" -ne 0 ] && grep -a -q -E "$failed" "$log"; then
    echo "run-java-tests: the tests that failed:" >&2
    # A failed container (class, method of many cases) is marked too: only the leaves are named.
    awk '
        function flush() { if (pending != "") print "run-java-tests: failed: " pending; pending = "" }
        {
            line = $0; sub(/\r$/, "", line); depth = 0
            while (sub(/^(│  |\|  |   )/, "", line)) depth++
            if (!sub(/^(├─ |└─ |\+-- |\x27-- )/, "", line)) next
            if (depth <= pending_depth) flush(); else pending = ""
            name[depth] = line
            sub(/ (✔|✘|↷|\[OK\]|\[X\]|\[S\]).*$/, "", name[depth])
            if (line !~ /✘|\[X\]/) next
            path = ""
            for (i = 1; i < depth; i++) path = path name[i] " > "
            pending = path line; pending_depth = depth
        }
        END { flush() }' "$log" | head -n 100 >&2
fi
exit "$status"
