#!/usr/bin/env bash
# Streaming throughput and memory of tidewire, measured against pg_recvlogical and pgjdbc in the
# same run, on a throwaway PostgreSQL cluster on a loopback port.
#
#   bench/run.sh [--changes N] [--batch B] [--repeat R] [--replay-loops L] [--memory-changes M]
#                [--memory-java-options "OPTIONS"]
#
#   --changes N          rows in the backlog that every client reads (default 200000)
#   --batch B            rows per transaction of the backlog (default 1000)
#   --repeat R           measurements per client and setting; the median is reported (default 3)
#   --replay-loops L     the replayed stream is the recorded backlog L times over (default 5; 0 skips)
#   --memory-changes M   rows streamed by tidewire in the memory check (default 1000000; 0 skips it)
#   --memory-java-options "OPTIONS"  further JVM options for the memory check only
#   --escape-calls E     rounds of escaping calls in the escaping memory check (default 200000; 0 skips)
#
# Two settings. Live: every client reads the backlog from the server through a fresh logical slot
# (test_decoding) created before the backlog was written, so each reads exactly the same N INSERT
# changes (plus a BEGIN and a COMMIT line per transaction); the server's decoding sets the pace.
# Replayed: the same backlog, recorded once, is sent from memory by a stand-in server
# (bench/java/.../ReplayServer.java) as fast as the client takes it; the client sets the pace.
#
# Installs what it needs (scripts/setup.sh, Debian's libpostgresql-jdbc-java), builds into
# BUILD_DIR (default build-bench), and removes the cluster when it ends, however it ends.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}

changes=200000
batch=1000
repeat=3
replay_loops=5
memory_changes=1000000
memory_java_options=""
escape_calls=200000
while [ $# -gt 0 ]; do
    case "$1" in
    --changes) changes=$2; shift 2 ;;
    --batch) batch=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --replay-loops) replay_loops=$2; shift 2 ;;
    --memory-changes) memory_changes=$2; shift 2 ;;
    --memory-java-options) memory_java_options=$2; shift 2 ;;
    --escape-calls) escape_calls=$2; shift 2 ;;
    *) sed -n '4,13s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
    esac
done
for value in "$changes" "$batch" "$repeat" "$replay_loops" "$memory_changes" "$escape_calls"; do
    [[ $value =~ ^[0-9]+$ ]] || { echo "bench: not a number: $value" >&2; exit 2; }
done
if [ "$changes" -eq 0 ] || [ "$batch" -eq 0 ] || [ "$repeat" -eq 0 ]; then
    echo "bench: --changes, --batch and --repeat must be positive" >&2
    exit 2
fi

# --- What the benchmark needs ----------------------------------------------------------------
"$root/scripts/setup.sh"
pgjdbc_jar=/usr/share/java/postgresql.jar
if [ ! -f "$pgjdbc_jar" ]; then
    sudo=""
    [ "$(id -u)" = 0 ] || sudo=sudo
    echo "bench: installing libpostgresql-jdbc-java"
    { $sudo apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
            libpostgresql-jdbc-java >/dev/null; } || true
fi
if [ -f "$pgjdbc_jar" ]; then
    clients=(tidewire pg_recvlogical pgjdbc)
else
    echo "bench: note: pgjdbc (libpostgresql-jdbc-java) could not be installed; its peer is skipped" >&2
    pgjdbc_jar=""
    clients=(tidewire pg_recvlogical)
fi

BUILD_DIR=$build "$root/scripts/build.sh" -DTIDEWIRE_TESTS=OFF -DTIDEWIRE_SANITIZED_COPY=OFF
library=$build/libtidewire.so
jar=$build/tidewire.jar
# grep reads all of nm's output (no -q), so that pipefail does not see nm end on SIGPIPE.
nm -D "$library" | grep ' T Java_com_velk_replication_backend_lpq_LTideWire_logstream$' >/dev/null ||
    { echo "bench: $library does not export logstream" >&2; exit 1; }

classes=$build/bench-classes
rm -rf "$classes"
mkdir -p "$classes"
sources=("$here"/java/com/velk/replication/bench/{Measure,NativeHeap,TidewireStream,ReplayServer,EscapeMemory}.java)
[ -n "$pgjdbc_jar" ] && sources+=("$here/java/com/velk/replication/bench/JdbcStream.java")
javac -Xlint:all -Werror --release 17 -encoding UTF-8 -cp "$jar${pgjdbc_jar:+:$pgjdbc_jar}" \
    -d "$classes" "${sources[@]}"

java_home=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
probe=$build/libbench_native_heap.so
cc -O2 -Wall -Wextra -Werror -shared -fPIC -I"$java_home/include" -I"$java_home/include/linux" \
    -o "$probe" "$here/native/native_heap.c"

pg_bindir=$(pg_config --bindir 2>/dev/null || true)
[ -x "$pg_bindir/pg_recvlogical" ] || pg_bindir=/usr/lib/postgresql/15/bin
# The binary itself, not Debian's wrapper script, so that no interpreter start is measured.
recvlogical=$pg_bindir/pg_recvlogical

# --- Cluster, work directory, stand-in server and their removal --------------------------------
cluster=$(mktemp -d -u "${TMPDIR:-/tmp}/tidewire-bench-pg.XXXXXX")
work=$(mktemp -d "${TMPDIR:-/tmp}/tidewire-bench.XXXXXX")
replay_pid=""
cleanup() {
    [ -n "$replay_pid" ] && kill "$replay_pid" 2>/dev/null
    "$root/scripts/pg-cluster.sh" stop "$cluster" || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$root/scripts/pg-cluster.sh" start "$cluster"
# shellcheck disable=SC1091
. "$cluster/env"
live_port=$PGPORT

sql() { psql -X -q -At -v ON_ERROR_STOP=1 "$@"; }

table=bench_rows
sql -c "CREATE TABLE $table (id bigint NOT NULL, amount integer NOT NULL, note text NOT NULL)
        WITH (autovacuum_enabled = off)"

# Writes rows first..last in transactions of $batch rows, one INSERT ... SELECT each, and makes
# sure that the WAL is flushed (the cluster commits asynchronously; decoding reads flushed WAL).
write_rows() {
    local first=$1 last=$2
    awk -v first="$first" -v last="$last" -v batch="$batch" -v table="$table" 'BEGIN {
        for (a = first; a <= last; a += batch) {
            b = a + batch - 1; if (b > last) b = last
            printf "INSERT INTO %s SELECT g, g %% 1000, %s FROM generate_series(%d, %d) g;\n",
                table, "'\''note '\'' || md5(g::text)", a, b
        }
    }' | sql
    end_lsn=$(sql -c "SELECT pg_current_wal_insert_lsn()")
    sql -c "CHECKPOINT"
}

create_slot() { sql -c "SELECT 1 FROM pg_create_logical_replication_slot('$1', 'test_decoding')" >/dev/null; }
drop_slot() { sql -c "SELECT pg_drop_replication_slot('$1')" >/dev/null; }
slot_name() { echo "bench_${1}_$2"; }

for ((round = 1; round <= repeat; round++)); do
    for client in "${clients[@]}"; do create_slot "$(slot_name "$client" "$round")"; done
done
[ "$replay_loops" -gt 0 ] && create_slot bench_record
[ "$memory_changes" -gt 0 ] && create_slot bench_memory

echo "bench: writing a backlog of $changes rows in transactions of $batch"
write_rows 1 "$changes"

# --- One measurement ----------------------------------------------------------------------
# measure SETTING CLIENT SLOT COUNT ENDPOS: runs one client on one slot until it has COUNT INSERT
# lines (pg_recvlogical: up to ENDPOS). Appends "wall cpu process_wall process_cpu" (seconds) to
# $work/SETTING.CLIENT.runs: wall and cpu over the streaming (from just before the stream is
# requested to the last INSERT line), process_* over the whole process, start-up included.
measure() {
    local setting=$1 client=$2 slot=$3 count=$4 endpos=$5
    local base=$work/$setting.$client.$slot port=$live_port
    [ "$setting" = replayed ] && port=$replay_port
    local TIMEFORMAT='%R %U %S'
    local status=0
    case "$client" in
    tidewire)
        { time PGPORT=$port java -Dtidewire.library="$library" -cp "$jar:$classes" \
            com.velk.replication.bench.TidewireStream --slot "$slot" --changes "$count" --table "$table" \
            >"$base.out" 2>"$base.err"; } 2>"$base.time" || status=$?
        ;;
    pgjdbc)
        { time PGPORT=$port java -cp "$pgjdbc_jar:$classes" \
            com.velk.replication.bench.JdbcStream --slot "$slot" --changes "$count" --table "$table" \
            >"$base.out" 2>"$base.err"; } 2>"$base.time" || status=$?
        ;;
    pg_recvlogical)
        { time PGPORT=$port "$recvlogical" --dbname="$PGDATABASE" --slot="$slot" --start --no-loop \
            --endpos="$endpos" -f /dev/null >"$base.out" 2>"$base.err"; } 2>"$base.time" || status=$?
        ;;
    esac
    if [ "$status" != 0 ]; then
        echo "bench: $client failed on slot $slot ($setting; exit status $status):" >&2
        tail -n 20 "$base.err" >&2
        exit 1
    fi
    local process_wall user system process_cpu
    read -r process_wall user system <"$base.time"
    process_cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.3f", u + s }')
    if [ "$client" = pg_recvlogical ]; then
        # Everything pg_recvlogical does is streaming.
        echo "$process_wall $process_cpu $process_wall $process_cpu" >>"$work/$setting.$client.runs"
    else
        local wall cpu
        read -r _ wall cpu _ < <(grep '^RESULT ' "$base.out")
        echo "$wall $cpu $process_wall $process_cpu" >>"$work/$setting.$client.runs"
    fi
    printf '  %-8s round %d  %-15s %s\n' "$setting" "$round" "$client" "$(tail -n 1 "$work/$setting.$client.runs")"
}

# Runs every client $repeat times; the order turns by one client each round, so that no client
# always runs first.
run_rounds() {
    local setting=$1 count=$2 endpos=$3 number=${#clients[@]} i client slot
    for ((round = 1; round <= repeat; round++)); do
        for ((i = 0; i < number; i++)); do
            client=${clients[$(((i + round - 1) % number))]}
            slot=$(slot_name "$client" "$round")
            measure "$setting" "$client" "$slot" "$count" "$endpos"
            if [ "$setting" = live ]; then
                if [ "$client" = pg_recvlogical ]; then
                    [ "$(sql -c "SELECT confirmed_flush_lsn >= '$endpos' FROM pg_replication_slots
                                 WHERE slot_name = '$slot'")" = t ] ||
                        echo "bench: warning: pg_recvlogical did not confirm up to $endpos on $slot" >&2
                fi
                drop_slot "$slot"
            fi
        done
    done
}

echo "bench: live: streaming $changes changes per run from the server, $repeat runs per client"
run_rounds live "$changes" "$end_lsn"

if [ "$replay_loops" -gt 0 ]; then
    stream_file=$work/stream.tsv
    sql -c "COPY (SELECT lsn, data FROM pg_logical_slot_get_changes('bench_record', NULL, NULL)) TO STDOUT" >"$stream_file"
    drop_slot bench_record
    recorded=$(grep -c -F $'\ttable public.'"$table: INSERT: " "$stream_file" || true)
    [ "$recorded" = "$changes" ] || { echo "bench: recorded $recorded INSERT lines, not $changes" >&2; exit 1; }
    java -Xmx2g -cp "$classes" com.velk.replication.bench.ReplayServer --stream "$stream_file" \
        --port-file "$work/replay.port" --loops "$replay_loops" 2>"$work/replay.err" &
    replay_pid=$!
    for _ in $(seq 1 300); do
        [ -f "$work/replay.port" ] && break
        kill -0 "$replay_pid" 2>/dev/null || { cat "$work/replay.err" >&2; exit 1; }
        sleep 0.1
    done
    read -r replay_port replay_end_lsn <"$work/replay.port"
    replayed_changes=$((changes * replay_loops))
    echo "bench: replayed: streaming $replayed_changes changes per run from memory, $repeat runs per client"
    run_rounds replayed "$replayed_changes" "$replay_end_lsn"
    kill "$replay_pid" 2>/dev/null || true
    wait "$replay_pid" 2>/dev/null || true
    replay_pid=""
fi

# --- Report -------------------------------------------------------------------------------
# The median of column $2 of file $1.
median() {
    awk -v column="$2" '{ print $column }' "$1" | sort -g |
        awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { if [ -n "$2" ]; then awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; else echo "-"; fi; }
per_change() { awk -v n="$2" -v c="$1" 'BEGIN { printf "%.2f", c * 1e6 / n }'; }

# report SETTING COUNT TITLE
report() {
    local setting=$1 count=$2 title=$3 client
    local -A wall cpu process_wall process_cpu
    for client in "${clients[@]}"; do
        wall[$client]=$(median "$work/$setting.$client.runs" 1)
        cpu[$client]=$(median "$work/$setting.$client.runs" 2)
        process_wall[$client]=$(median "$work/$setting.$client.runs" 3)
        process_cpu[$client]=$(median "$work/$setting.$client.runs" 4)
    done
    echo
    echo "$title"
    printf '%-15s %7s %10s %7s %10s %10s %9s %10s %9s %7s %10s\n' client "wall s" "changes/s" "CPU s" \
        "CPU us/ch" "wall/recv" "CPU/recv" "wall/jdbc" "CPU/jdbc" "proc s" "proc us/ch"
    for client in "${clients[@]}"; do
        local w=${wall[$client]} c=${cpu[$client]}
        printf '%-15s %7.3f %10.0f %7.3f %10s %10s %9s %10s %9s %7.3f %10s\n' "$client" "$w" \
            "$(awk -v n="$count" -v w="$w" 'BEGIN { print n / w }')" "$c" "$(per_change "$c" "$count")" \
            "$(ratio "$w" "${wall[pg_recvlogical]}")" "$(ratio "$c" "${cpu[pg_recvlogical]}")" \
            "$(ratio "$w" "${wall[pgjdbc]:-}")" "$(ratio "$c" "${cpu[pgjdbc]:-}")" \
            "${process_wall[$client]}" "$(per_change "${process_cpu[$client]}" "$count")"
    done
}

machine="$(nproc) CPUs, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
echo
echo "Machine: $machine; $(uname -sr); PostgreSQL $(sql -c 'SHOW server_version'); $(java -version 2>&1 | head -n 1)"
echo "Median of $repeat runs. wall, CPU: from just before the stream is requested to the last INSERT line"
echo "(pg_recvlogical: its whole process); CPU is the whole client process's, all threads."
echo "Ratios are client / peer (recv = pg_recvlogical, jdbc = pgjdbc): below 1 is faster or cheaper."
echo "proc s, proc us/ch: the whole process's wall seconds and CPU us per change, JVM start-up included."
report live "$changes" "Live: $changes INSERT changes decoded by the server (test_decoding, transactions of $batch rows)"
[ "$replay_loops" -gt 0 ] &&
    report replayed "$replayed_changes" "Replayed: the same backlog $replay_loops times over ($replayed_changes changes) sent from memory"

# --- Memory check -------------------------------------------------------------------------
if [ "$memory_changes" -gt 0 ]; then
    if [ "$memory_changes" -gt "$changes" ]; then
        echo
        echo "bench: writing $((memory_changes - changes)) more rows for the memory check"
        write_rows $((changes + 1)) "$memory_changes"
    fi
    every=$(((memory_changes + 9) / 10))
    out=$work/memory.out
    # A fixed, pre-touched Java heap: the resident set cannot grow by heap expansion, so any
    # growth would be native memory.
    # shellcheck disable=SC2086 # the options are words
    java -Xms128m -Xmx128m -XX:+AlwaysPreTouch $memory_java_options \
        -Dtidewire.library="$library" -Dbench.nativeheap="$probe" \
        -cp "$jar:$classes" com.velk.replication.bench.TidewireStream --slot bench_memory \
        --changes "$memory_changes" --table "$table" --sample-every "$every" >"$out" 2>"$work/memory.err" ||
        { echo "bench: the memory check failed:" >&2; tail -n 20 "$work/memory.err" >&2; exit 1; }
    echo
    echo "Memory of the tidewire JVM streaming $memory_changes changes live" \
        "(-Xms128m -Xmx128m -XX:+AlwaysPreTouch${memory_java_options:+ $memory_java_options}):"
    printf '%10s %10s %12s %11s %14s %15s\n' changes "VmRSS MiB" "RssAnon MiB" "malloc MiB" "Java heap MiB" \
        "JVM non-heap MiB"
    awk '/^SAMPLE / { printf "%10d %10.1f %12.1f %11.1f %14.1f %15.1f\n", $2, $3 / 1024, $4 / 1024, $5 / 1024,
                      $6 / 1024, $7 / 1024 }' "$out"
    awk '/^SAMPLE / { n++; c[n] = $2; rss[n] = $3; m[n] = $5; jvm[n] = $7 }
        END {
            # From the first sample after warm-up (the JIT, the first buffers) to the last.
            first = (n >= 3) ? 2 : 1
            printf "From %d to %d changes: VmRSS %+.1f MiB (%+.2f bytes per change), malloc in use %+.1f MiB, JVM non-heap %+.1f MiB\n",
                c[first], c[n], (rss[n] - rss[first]) / 1024,
                (c[n] > c[first]) ? (rss[n] - rss[first]) * 1024 / (c[n] - c[first]) : 0,
                (m[n] - m[first]) / 1024, (jvm[n] - jvm[first]) / 1024
        }' "$out"
    read -r _ wall_m cpu_m _ < <(grep '^RESULT ' "$out")
    awk -v n="$memory_changes" -v w="$wall_m" -v c="$cpu_m" \
        'BEGIN { printf "(%d changes in %.2f s, %.0f changes/s, %.2f CPU us per change)\n", n, w, n / w, c * 1e6 / n }'
fi

# --- Escaping memory check ----------------------------------------------------------------
if [ "$escape_calls" -gt 0 ]; then
    out=$work/escape.out
    java -Xms128m -Xmx128m -XX:+AlwaysPreTouch -Dtidewire.library="$library" -Dbench.nativeheap="$probe" \
        -cp "$jar:$classes" com.velk.replication.bench.EscapeMemory --calls "$escape_calls" >"$out" \
        2>"$work/escape.err" ||
        { echo "bench: the escaping memory check failed:" >&2; tail -n 20 "$work/escape.err" >&2; exit 1; }
    echo
    echo "Native memory over $escape_calls rounds of PQescapeLiteral, PQescapeIdentifier, PQencryptPassword,"
    echo "PQescapeStringConn, a refused PQescapeLiteral and a null-box lo_import_with_oid (about 1 KB of text each):"
    printf '%10s %11s\n' rounds "malloc KiB"
    awk '/^SAMPLE / { printf "%10d %11.1f\n", $2, $3 / 1024 }' "$out"
    awk '/^SAMPLE / { n++; m[n] = $3 } /^CONTROL / { control = $2 }
        END { first = (n >= 3) ? 2 : 1
              printf "From the second sample to the last: malloc in use %+.1f KiB; control, 1000 unfreed PQescapeByteaConn buffers: %+.1f KiB\n",
                  (m[n] - m[first]) / 1024, control / 1024 }' "$out"
fi
