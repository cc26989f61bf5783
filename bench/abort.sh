#!/usr/bin/env bash
# Abort latency and idle CPU of a streaming run on a quiet stream.
#
#   bench/abort.sh [--rounds R]      (default 3 rounds: 9 runs, about 40 s)
#
# Builds the library into BUILD_DIR (default build-bench), starts the stand-in server of the
# throughput benchmark (bench/java/.../ReplayServer.java) with a recording of one change, and runs
# bench/java/.../AbortLatency.java against it: each run takes its one change, idles for 1, 4 or
# 7 s, then is aborted; the table gives the time from the abort request to logstream's return and
# the CPU the idle run used. Removes the server and the work directory when it ends.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
rounds=3
while [ $# -gt 0 ]; do
    case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    *) sed -n '4p' "$0" >&2; exit 2 ;;
    esac
done
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "bench: not a positive number: $rounds" >&2; exit 2; }

"$root/scripts/setup.sh"
BUILD_DIR=$build "$root/scripts/build.sh" >/dev/null
library=$build/libtidewire.so
jar=$build/tidewire.jar

work=$(mktemp -d "${TMPDIR:-/tmp}/tidewire-abort-bench.XXXXXX")
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

classes=$work/classes
javac -Xlint:all -Werror --release 17 -encoding UTF-8 -cp "$jar" -d "$classes" \
    "$here"/java/com/velk/replication/bench/{ReplayServer,AbortLatency}.java

printf '0/1000\tBEGIN 1\n' >"$work/stream.tsv"
java -cp "$classes" com.velk.replication.bench.ReplayServer --stream "$work/stream.tsv" \
    --port-file "$work/port" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 1 300); do
    [ -f "$work/port" ] && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; exit 1; }
    sleep 0.1
done
read -r port _ <"$work/port"

echo "bench: abort latency and idle CPU on a quiet stream, $rounds rounds"
java -Dtidewire.library="$library" -cp "$jar:$classes" com.velk.replication.bench.AbortLatency \
    --port "$port" --rounds "$rounds" 2>"$work/client.err"
