#!/usr/bin/env bash
# The demo from a fresh machine: installs dependencies, builds the library, and streams real
# changes through the JVM and the library.
#
#   demo.sh [--count N] [--conninfo CONNINFO]
#
# Without --conninfo it starts a throwaway PostgreSQL cluster on a loopback port and removes it
# afterwards. With --conninfo the server must run with wal_level=logical and the user needs the
# REPLICATION attribute. Ctrl-C ends the demo cleanly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

conninfo_given=no
for arg in "$@"; do [ "$arg" = --conninfo ] && conninfo_given=yes; done

# Set-up and build write to a log, shown only when they fail, so that the demo's output is the
# demo's alone.
mkdir -p "$build"
log=$build/demo-build.log
echo "demo: setting up and building (log: $log)"
if ! { "$root/scripts/setup.sh" && "$root/scripts/build.sh" -DTIDEWIRE_TESTS=OFF -DTIDEWIRE_SANITIZED_COPY=OFF; } \
    >"$log" 2>&1; then
    cat "$log" >&2
    echo "demo: set-up or build failed (log: $log)" >&2
    exit 1
fi

if [ $conninfo_given = no ]; then
    cluster=$(mktemp -d -u "${TMPDIR:-/tmp}/tidewire-demo-pg.XXXXXX")
    trap '"$root/scripts/pg-cluster.sh" stop "$cluster"' EXIT
    "$root/scripts/pg-cluster.sh" start "$cluster"
    # shellcheck disable=SC1091
    . "$cluster/env"
fi

java -Dtidewire.library="$build/libtidewire.so" -cp "$build/tidewire.jar:$build/demo-classes" \
    com.velk.replication.demo.StreamDemo "$@" &
demo=$!
# A background JVM ignores Ctrl-C, so it is passed on as SIGTERM; the JVM's shutdown hook then
# stops the run and drops what the demo created.
trap 'kill -TERM $demo 2>/dev/null || true' INT TERM
status=0
while :; do
    wait $demo && status=0 || status=$?
    kill -0 $demo 2>/dev/null || break
done
exit $status
