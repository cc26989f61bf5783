#!/usr/bin/env bash
# Streaming throughput, scale, latency, idle cost, memory and call costs of tidewire, measured
# against pg_recvlogical, pgjdbc and a plain libpq loop in the same run, on a throwaway PostgreSQL
# cluster on a loopback port (in plain text and with TLS) and a Unix socket.
#
#   bench/run.sh [--sections LIST] [--smoke] [size options]
#
#   --sections LIST       comma-separated, of matrix,stream,pgoutput,replay,scale,latency,idle,memory,
#                         escape,calls (default all)
#   --matrix              the backlog matrix and the scale run alone: --sections matrix,scale
#   --smoke               tiny sizes, for a check that every part runs (seconds, not minutes)
#   --changes N           rows in the backlog that every client reads (default 200000)
#   --batch B             rows per transaction of the backlog (default 1000)
#   --repeat R            rounds of the stream and replay sections; medians reported (default 5)
#   --plugins "P ..."     output plugins of the matrix and stream sections: test_decoding, wal2json
#                         (its format 1) and wal2json-v2 (format-version 2) (default all three)
#   --transports "T ..."  tcp, tls (the loopback port with sslmode=require, every client alike)
#                         and/or unix (default "tcp tls unix")
#   --replay-loops L      the replayed stream is the recorded backlog L times over (default 5)
#   --matrix-batches "B .."  rows per transaction of the matrix's backlogs (default
#                         "1 100 1000 10000 100000")
#   --matrix-sizes "S .."  change sizes of the matrix: 50, 230 and/or 10k bytes of test_decoding
#                         text (default "50 230 10k")
#   --matrix-rows "R R R" rows of the matrix's backlogs of each size, 50, 230 and 10k (default
#                         "200000 200000 10000"); a transaction larger than its backlog is left out
#   --scale-streams "N .." stream counts of the scale section (default "1 4 8 12 16 24")
#   --scale-repeat R      rounds of the scale section (default 3)
#   --latency-changes N   transactions of one row each in a latency run (default 4000)
#   --latency-rate T      transactions per second in a latency run (default 200)
#   --latency-transport T tcp, tls or unix: how the latency run's clients connect (default tcp)
#   --latency-burst B     B rows written at once into another table one second into each latency
#                         run, so that the stream takes a backlog while the changes trickle in
#                         (default 0: none)
#   --idle-seconds S      length of an idle measurement (default 60)
#   --memory-changes M    rows streamed by tidewire in the memory check (default 1000000)
#   --memory-java-options "OPTIONS"  further JVM options for the memory check only
#   --client-java-options "OPTIONS"  further JVM options for the Java clients of the matrix, stream
#                         and replay sections (tidewire, other, tidewire-bin, pgjdbc), such as
#                         "-Xms2g -XX:+AlwaysPreTouch" for a heap touched before the stream starts
#   --escape-calls E      rounds of escaping calls in the escaping memory check (default 200000)
#   --call-rows R         rows of the 5-column results of the call-cost section (default 100000)
#   --call-passes P       timed passes per call-cost figure (default 7)
#   --compare-library SO  another build of libtidewire.so, run as one more client ("other") beside
#                         tidewire in every section but idle and memory: before-and-after figures
#   --walsender-stat DIR  attach perf to the walsender of every live run: its context switches,
#                         system calls and send() sizes per change, reported beside each table;
#                         perf's files (and CPU profiles of tidewire and pgjdbc-pending) stay in DIR;
#                         in the scale run, each walsender's CPU beside every round
#   --prebuilt DIR        take libtidewire.so and tidewire.jar from the build directory DIR
#                         instead of building (the test suite's smoke run)
#
# Every client of a section runs in every round, in an order that turns by one client each round,
# so that a load on the (shared) machine falls on all of them alike; medians and min-max are
# reported. Each run decodes the same backlog from a fresh copy of one slot made before it.
#
# Installs what it needs (scripts/setup.sh, Debian's libpostgresql-jdbc-java), builds into
# BUILD_DIR (default build-bench), and removes the cluster when it ends, however it ends.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}

sections=matrix,stream,pgoutput,replay,scale,latency,idle,memory,escape,calls
matrix_batches="1 100 1000 10000 100000"
matrix_sizes="50 230 10k"
matrix_rows="200000 200000 10000"
changes=200000
batch=1000
repeat=5
plugins="test_decoding wal2json wal2json-v2"
transports="tcp tls unix"
replay_loops=5
scale_streams="1 4 8 12 16 24"
scale_repeat=3
latency_changes=4000
latency_rate=200
latency_burst=0
latency_transport=tcp
idle_seconds=60
memory_changes=1000000
memory_java_options=""
client_java_options=""
escape_calls=200000
call_rows=100000
call_passes=7
other_library=""
prebuilt=""
walsender_stat=""
usage() { sed -n '6,40s/^# \{0,1\}//p' "$0" >&2; exit 2; }
while [ $# -gt 0 ]; do
    [ "$1" = --smoke ] || [ $# -ge 2 ] || usage
    case "$1" in
    --sections) sections=$2 ;;
    --matrix) sections=matrix,scale; shift; continue ;;
    --smoke)
        changes=3000 batch=100 repeat=1 replay_loops=1 scale_streams="1 2" scale_repeat=1
        matrix_batches="100" matrix_sizes="50 10k" matrix_rows="2000 2000 200"
        latency_changes=40 latency_rate=100 idle_seconds=1 memory_changes=4000 escape_calls=2000 call_rows=2000 call_passes=1
        shift; continue ;;
    --changes) changes=$2 ;;
    --batch) batch=$2 ;;
    --repeat) repeat=$2 ;;
    --plugins) plugins=$2 ;;
    --transports) transports=$2 ;;
    --replay-loops) replay_loops=$2 ;;
    --matrix-batches) matrix_batches=$2 ;;
    --matrix-sizes) matrix_sizes=$2 ;;
    --matrix-rows) matrix_rows=$2 ;;
    --scale-streams) scale_streams=$2 ;;
    --scale-repeat) scale_repeat=$2 ;;
    --latency-changes) latency_changes=$2 ;;
    --latency-rate) latency_rate=$2 ;;
    --latency-burst) latency_burst=$2 ;;
    --latency-transport) latency_transport=$2 ;;
    --idle-seconds) idle_seconds=$2 ;;
    --memory-changes) memory_changes=$2 ;;
    --memory-java-options) memory_java_options=$2 ;;
    --client-java-options) client_java_options=$2 ;;
    --escape-calls) escape_calls=$2 ;;
    --call-rows) call_rows=$2 ;;
    --call-passes) call_passes=$2 ;;
    --compare-library) other_library=$(readlink -f "$2") ;;
    --prebuilt) prebuilt=$(readlink -f "$2") ;;
    --walsender-stat) mkdir -p "$2"; walsender_stat=$(readlink -f "$2") ;;
    *) usage ;;
    esac
    shift 2
done
for value in "$changes" "$batch" "$repeat" "$replay_loops" "$scale_repeat" "$latency_changes" "$latency_rate" \
    "$idle_seconds" "$memory_changes" "$escape_calls" "$call_rows" "$call_passes" $scale_streams \
    $matrix_batches $matrix_rows; do
    [[ $value =~ ^[0-9]+$ ]] && [ "$value" -gt 0 ] || { echo "bench: not a positive number: $value" >&2; exit 2; }
done
[[ $latency_burst =~ ^[0-9]+$ ]] || { echo "bench: not a number: $latency_burst" >&2; exit 2; }
for plugin in $plugins; do
    case $plugin in test_decoding | wal2json | wal2json-v2) ;; *) echo "bench: unknown plugin $plugin" >&2; exit 2 ;; esac
done
for transport in $transports $latency_transport; do
    case $transport in tcp | tls | unix) ;; *) echo "bench: unknown transport $transport" >&2; exit 2 ;; esac
done
for size in $matrix_sizes; do
    case $size in 50 | 230 | 10k) ;; *) echo "bench: unknown change size $size" >&2; exit 2 ;; esac
done
[ "$(wc -w <<<"$matrix_rows")" = 3 ] || { echo "bench: --matrix-rows takes three counts" >&2; exit 2; }
wanted() { [[ ",$sections," == *",$1,"* ]]; }

# --- What the benchmark needs ----------------------------------------------------------------
"$root/scripts/setup.sh"
pgjdbc_jar=/usr/share/java/postgresql.jar
if [ ! -f "$pgjdbc_jar" ]; then
    sudo=""
    [ "$(id -u)" = 0 ] || sudo=sudo
    echo "bench: installing libpostgresql-jdbc-java"
    for _ in $(seq 1 30); do
        # Another apt-get may hold dpkg's lock for a while: wait for it rather than fail.
        { $sudo apt-get update -qq &&
            DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
                libpostgresql-jdbc-java >/dev/null; } && break
        sleep 10
    done
fi
[ -f "$pgjdbc_jar" ] || { echo "bench: pgjdbc (libpostgresql-jdbc-java) could not be installed" >&2; exit 1; }

if [ -n "$prebuilt" ]; then
    build=$prebuilt
else
    BUILD_DIR=$build "$root/scripts/build.sh" -DTIDEWIRE_TESTS=OFF -DTIDEWIRE_SANITIZED_COPY=OFF
fi
library=$build/libtidewire.so
jar=$build/tidewire.jar
# The other build runs with its own jar when one lies beside its library, so that its native code
# finds the Java classes it was built with.
other_jar=$jar
if [ -n "$other_library" ] && [ -f "$(dirname "$other_library")/tidewire.jar" ]; then
    other_jar=$(dirname "$other_library")/tidewire.jar
fi
# grep reads all of nm's output (no -q), so that pipefail does not see nm end on SIGPIPE.
nm -D "$library" | grep ' T Java_com_velk_replication_backend_lpq_LTideWire_logstream$' >/dev/null ||
    { echo "bench: $library does not export logstream" >&2; exit 1; }

# The clients and probes are built for this run alone, so that runs on one build can overlap.
tools=$(mktemp -d "${TMPDIR:-/tmp}/tidewire-bench-tools.XXXXXX")
trap 'rm -rf "$tools"' EXIT
classes=$tools/classes
mkdir -p "$classes"
javac -Xlint:all -Werror --release 17 -encoding UTF-8 -cp "$jar:$pgjdbc_jar" -d "$classes" \
    "$here"/java/com/velk/replication/bench/*.java

java_home=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
jni_includes=(-I"$java_home/include" -I"$java_home/include/linux")
probe=$tools/libbench_native_heap.so
cc -O2 -Wall -Wextra -Werror -shared -fPIC "${jni_includes[@]}" -o "$probe" "$here/native/native_heap.c"
baseline=$tools/libbench_call_baseline.so
cc -O2 -Wall -Wextra -Werror -shared -fPIC "${jni_includes[@]}" -I"$(pg_config --includedir)" \
    -o "$baseline" "$here/native/call_baseline.c" -lpq
libpq_stream=$tools/bench-libpq-stream
cc -O2 -Wall -Wextra -Werror -I"$(pg_config --includedir)" -o "$libpq_stream" "$here/native/libpq_stream.c" -lpq

pg_bindir=$(pg_config --bindir 2>/dev/null || true)
[ -x "$pg_bindir/pg_recvlogical" ] || pg_bindir=/usr/lib/postgresql/15/bin
# The binaries themselves, not Debian's wrapper scripts, so that no interpreter start is measured.
recvlogical=$pg_bindir/pg_recvlogical
pgbench=$pg_bindir/pgbench
[ -x "$pgbench" ] || pgbench=/usr/lib/postgresql/15/bin/pgbench

# --- Cluster, work directory, stand-in server and their removal --------------------------------
cluster=$(mktemp -d -u "${TMPDIR:-/tmp}/tidewire-bench-pg.XXXXXX")
work=$(mktemp -d "${TMPDIR:-/tmp}/tidewire-bench.XXXXXX")
replay_pid=""
cleanup() {
    [ -n "$replay_pid" ] && kill "$replay_pid" 2>/dev/null
    "$root/scripts/pg-cluster.sh" stop "$cluster" || true
    rm -rf "$work" "$tools"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$root/scripts/pg-cluster.sh" start "$cluster"
# shellcheck disable=SC1091
. "$cluster/env"
tcp_host=$PGHOST

sql() { psql -X -q -At -v ON_ERROR_STOP=1 "$@"; }

# The cluster's Unix socket beside its loopback port.
socket_dir=${TIDEWIRE_PG_SOCKET_DIR:-}
[ -n "$socket_dir" ] || { echo "bench: the cluster has no Unix socket (the path of $cluster is too long?)" >&2; exit 1; }
# A slot and a walsender for each of the scale run's streams, beside the matrix's template slots.
sql -c "ALTER SYSTEM SET max_replication_slots = 64"
sql -c "ALTER SYSTEM SET max_wal_senders = 40"
"$root/scripts/pg-cluster.sh" restart "$cluster"
host_of() { if [ "$1" = unix ]; then echo "$socket_dir"; else echo "$tcp_host"; fi; }
# The clients' sslmode for a transport: TLS as a managed service requires it (the server's
# certificate is not verified, as with most clients' sslmode=require), plain text otherwise.
sslmode_of() { if [ "$1" = tls ]; then echo require; else echo disable; fi; }
if [[ " $transports $latency_transport " == *" tls "* ]]; then
    [ -n "${TIDEWIRE_PG_SSL_ROOT_CERT:-}" ] ||
        { echo "bench: the cluster has no TLS (openssl missing, or a server built without it)" >&2; exit 1; }
    [ "$(PGSSLMODE=require sql -c "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()")" = t ] ||
        { echo "bench: a connection with sslmode=require did not use TLS" >&2; exit 1; }
fi

table=bench_rows
sql -c "CREATE TABLE $table (id bigint NOT NULL, amount integer NOT NULL, note text NOT NULL)
        WITH (autovacuum_enabled = off)"
sql -c "CREATE TABLE bench_latency (t bigint NOT NULL) WITH (autovacuum_enabled = off)"
sql -c "CREATE TABLE bench_burst (id bigint NOT NULL) WITH (autovacuum_enabled = off)"
# pgoutput decodes the backlog for the publications that exist where each change lies.
wanted pgoutput && sql -c "CREATE PUBLICATION bench_pub FOR TABLE $table"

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

# Every run reads from a copy of this slot, made before the backlog; a copy starts where its
# original stands, with an output plugin of its own.
sql -c "SELECT 1 FROM pg_create_logical_replication_slot('bench_template', 'test_decoding')" >/dev/null
# (The matrix's backlogs have templates of their own: run_rounds copies $template_slot.)
template_slot=bench_template
rows_table=$table
# (wal2json-v2 is wal2json, run with format-version 2.)
copy_slot() { sql -c "SELECT 1 FROM pg_copy_logical_replication_slot('$template_slot', '$1', false, '${2%-v2}')" >/dev/null; }
drop_slot() { sql -c "SELECT pg_drop_replication_slot('$1')" >/dev/null; }

echo "bench: writing a backlog of $changes rows in transactions of $batch"
write_rows 1 "$changes"
if wanted memory && [ "$memory_changes" -gt "$changes" ]; then
    stream_end=$end_lsn
    echo "bench: writing $((memory_changes - changes)) more rows for the memory check"
    write_rows $((changes + 1)) "$memory_changes"
    end_lsn=$stream_end
fi

# The matrix: for each change size a table whose rows make test_decoding lines of about that
# many bytes, and for each size and transaction size a backlog of its own with a template slot
# made just before it. The 10 KB text is stored out of line uncompressed (the decoder reassembles
# it from the TOAST table, as it would a large value of any real table).
matrix_select() {
    case $1 in
    50) echo "g, g % 1000" ;;
    230) echo "g, g % 1000, repeat(md5(g::text), 3) || left(md5(g::text), 4), now(), g % 2 = 0" ;;
    10k) echo "g, repeat(md5(g::text), 312) || left(md5(g::text), 16)" ;;
    esac
}
matrix_rows_of() {
    local -a counts
    read -ra counts <<<"$matrix_rows"
    case $1 in 50) echo "${counts[0]}" ;; 230) echo "${counts[1]}" ;; 10k) echo "${counts[2]}" ;; esac
}
if wanted matrix; then
    sql -c "CREATE TABLE mx50 (id bigint NOT NULL, k integer NOT NULL) WITH (autovacuum_enabled = off)"
    sql -c "CREATE TABLE mx230 (id bigint NOT NULL, k integer NOT NULL, payload text NOT NULL,
            created timestamptz NOT NULL, flag boolean NOT NULL) WITH (autovacuum_enabled = off)"
    sql -c "CREATE TABLE mx10k (id bigint NOT NULL, payload text NOT NULL) WITH (autovacuum_enabled = off);
            ALTER TABLE mx10k ALTER payload SET STORAGE EXTERNAL"
    for size in $matrix_sizes; do
        rows=$(matrix_rows_of "$size")
        for mbatch in $matrix_batches; do
            [ "$mbatch" -le "$rows" ] || continue
            echo "bench: matrix: writing $rows rows of about $size bytes in transactions of $mbatch"
            sql -c "SELECT 1 FROM pg_create_logical_replication_slot('mx_${size}_$mbatch', 'test_decoding')" >/dev/null
            awk -v last="$rows" -v batch="$mbatch" -v table="mx$size" -v select="$(matrix_select "$size")" 'BEGIN {
                for (a = 1; a <= last; a += batch) {
                    b = a + batch - 1; if (b > last) b = last
                    printf "INSERT INTO %s SELECT %s FROM generate_series(%d, %d) g;\n", table, select, a, b
                }
            }' | sql
            sql -c "SELECT pg_current_wal_insert_lsn()" >"$work/mx_${size}_$mbatch.lsn"
        done
    done
    sql -c "CHECKPOINT"
fi

# The CPU seconds of the server so far: the postmaster, its children alive, and the children that
# have ended (their time has been added to the postmaster's).
server_cpu() {
    local postmaster
    postmaster=$(head -n 1 "$cluster/data/postmaster.pid")
    {
        awk '{ print $14 + $15 + $16 + $17 }' "/proc/$postmaster/stat"
        for child in $(ps -o pid= --ppid "$postmaster"); do
            awk '{ print $14 + $15 }' "/proc/$child/stat" 2>/dev/null || true
        done
    } | awk -v hz="$(getconf CLK_TCK)" '{ s += $1 } END { printf "%.2f", s / hz }'
}

# The walsenders among the postmaster's children.
walsenders() {
    local postmaster
    postmaster=$(head -n 1 "$cluster/data/postmaster.pid")
    ps -o pid=,args= --ppid "$postmaster" | awk '/walsender/ { print $1 }'
}

# walsender_cpu_sampler FILE N: every 50 ms until killed, appends "pid ticks" (utime + stime) for
# each walsender, so that the last line of a pid gives that walsender's CPU to within 50 ms. The
# walsenders are looked for until N are found; from then on only /proc is read (no process is
# started but sleep), so that the sampling takes next to nothing from the run it watches.
walsender_cpu_sampler() {
    local file=$1 n=$2 pid stat
    local -a pids=() fields
    while :; do
        [ "${#pids[@]}" -lt "$n" ] && mapfile -t pids < <(walsenders)
        for pid in "${pids[@]}"; do
            read -r stat <"/proc/$pid/stat" 2>/dev/null || continue
            read -r -a fields <<<"${stat##*) }"
            echo "$pid $((fields[11] + fields[12]))"
        done >>"$file"
        sleep 0.05
    done
}

# The CPU ticks (utime + stime) of the postmaster's children that have ended and been reaped: the
# postmaster's cutime and cstime. A run's walsender is the one backend that ends during the run,
# so the difference over the run, once it has ended, is that walsender's own utime + stime.
ended_children_ticks() {
    awk '{ print $16 + $17 }' "/proc/$(head -n 1 "$cluster/data/postmaster.pid")/stat"
}

# Waits (at most 10 s) until no walsender is left, so that the run's has been reaped.
await_no_walsender() {
    local _
    for _ in $(seq 1 200); do
        [ -z "$(walsenders)" ] && return 0
        sleep 0.05
    done
    echo "bench: a walsender is still running after 10 s" >&2
}

# walsender_counters BASE CLIENT_PID: with --walsender-stat, attaches perf to the run's walsender
# as soon as it appears (while the client runs): counts of its context switches, of the system
# calls of its loop, of the segments it puts on the (loopback) device and of the wake-ups it
# causes, the size of every send(), and a sampled CPU profile of the tidewire and pgjdbc-pending
# runs. The files stay in the --walsender-stat directory.
walsender_counters() {
    local base=$1 client_pid=$2 pid="" _
    for _ in $(seq 1 2000); do
        pid=$(walsenders | head -n 1)
        [ -n "$pid" ] && break
        kill -0 "$client_pid" 2>/dev/null || return 0
        sleep 0.005
    done
    [ -n "$pid" ] || return 0
    perf stat -x, -o "$base.perfstat" -p "$pid" -e task-clock,context-switches,cpu-migrations \
        -e syscalls:sys_enter_sendto,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_recvfrom \
        -e net:net_dev_xmit,sched:sched_wakeup 2>/dev/null &
    local stat_pid=$!
    # (A tracepoint is recorded system-wide, filtered to the walsender: perf records none with -p.)
    perf record -q -o "$base.sends" -a -e syscalls:sys_exit_sendto --filter "common_pid == $pid" >/dev/null 2>&1 &
    local sends_pid=$! profile_pid=""
    case $base in
    *.tidewire.* | *.pgjdbc-pending.* | *.other.*)
        perf record -q -o "$base.profile" -F 2000 -g -p "$pid" >/dev/null 2>&1 &
        profile_pid=$! ;;
    esac
    wait "$stat_pid" $profile_pid 2>/dev/null || true
    while [ -d "/proc/$pid" ]; do sleep 0.05; done
    kill -TERM "$sends_pid" 2>/dev/null || true # (an asynchronous command ignores SIGINT)
    wait "$sends_pid" 2>/dev/null || true
}

# --- One streaming measurement -------------------------------------------------------------
# run_client KEY CLIENT SLOT COUNT ENDPOS PLUGIN HOST PORT [TABLE]: runs one client on one slot
# until it has COUNT INSERT changes of TABLE (default $table; pg_recvlogical: up to ENDPOS).
# Appends "wall cpu process_wall process_cpu server_cpu walsender_cpu" (seconds) to
# $work/KEY.CLIENT.runs: wall and cpu over the streaming (from just before the stream is requested
# to the last INSERT), process_* over the whole process, start-up included, server_cpu the whole
# server's CPU over the run and walsender_cpu the run's walsender's own (live runs only).
run_client() {
    local key=$1 client=$2 slot=$3 count=$4 endpos=$5 plugin=$6 host=$7 port=$8 rows_of=${9:-$table}
    local base=$work/$key.$client.$slot
    local TIMEFORMAT='%R %U %S'
    local status=0 server_before=0 server_after=0 ended_before=0 ended_after=0 live=""
    if [ "$port" = "$PGPORT" ]; then
        live=1
        await_no_walsender
        server_before=$(server_cpu)
        ended_before=$(ended_children_ticks)
    fi
    local -a command
    case "$client" in
    tidewire | other) command=(java -Dtidewire.library="$library" -cp "$jar:$classes" com.velk.replication.bench.TidewireStream
        --slot "$slot" --changes "$count" --table "$rows_of" --plugin "$plugin")
        [ "$client" = other ] && command[1]=-Dtidewire.library=$other_library command[3]=$other_jar:$classes ;;
    tidewire-bin) command=(java -Dtidewire.library="$library" -cp "$jar:$classes" com.velk.replication.bench.TidewireStream
        --slot "$slot" --changes "$count" --table "$rows_of" --plugin "$plugin" --binary true) ;;
    pgjdbc-read | pgjdbc-pending) command=(java -cp "$pgjdbc_jar:$classes" com.velk.replication.bench.JdbcStream
        --slot "$slot" --changes "$count" --table "$rows_of" --plugin "$plugin" --mode "${client#pgjdbc-}") ;;
    libpq) command=("$libpq_stream" --slot "$slot" --changes "$count" --plugin "$plugin") ;;
    pgoutput-bytes | pgoutput-typed | pgoutput-values) command=(java -Dtidewire.library="$library" -cp "$jar:$classes"
        com.velk.replication.bench.PgOutputStream --slot "$slot" --changes "$count" --table "$rows_of"
        --publication bench_pub --mode "${client#pgoutput-}") ;;
    pg_recvlogical) command=("$recvlogical" --dbname="$PGDATABASE" --slot="$slot" --start --no-loop
        --endpos="$endpos" -f /dev/null)
        [ "$plugin" = wal2json-v2 ] && command+=(-o format-version=2)
        [ "$plugin" = pgoutput ] && command+=(-o proto_version=1 -o publication_names=bench_pub) ;;
    esac
    if [ "${command[0]}" = java ] && [ -n "$client_java_options" ]; then
        local -a options
        read -r -a options <<<"$client_java_options"
        command=(java "${options[@]}" "${command[@]:1}")
    fi
    { time PGHOST=$host PGPORT=$port PGSSLMODE=${client_sslmode:-disable} "${command[@]}" >"$base.out" 2>"$base.err"; } 2>"$base.time" &
    local client_pid=$! counters_pid=""
    if [ -n "$live" ] && [ -n "$walsender_stat" ]; then
        walsender_counters "$walsender_stat/$key.$client.$round" "$client_pid" &
        counters_pid=$!
    fi
    wait "$client_pid" || status=$?
    if [ "$status" != 0 ]; then
        echo "bench: $client failed on slot $slot ($key; exit status $status):" >&2
        tail -n 20 "$base.err" >&2
        exit 1
    fi
    if [ -n "$live" ]; then
        await_no_walsender # its time is counted once it has ended
        server_after=$(server_cpu)
        ended_after=$(ended_children_ticks)
    fi
    [ -n "$counters_pid" ] && { wait "$counters_pid" || true; }
    local process_wall user system process_cpu server walsender
    read -r process_wall user system <"$base.time"
    process_cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.3f", u + s }')
    server=$(awk -v a="$server_before" -v b="$server_after" 'BEGIN { printf "%.2f", b - a }')
    walsender=$(awk -v a="$ended_before" -v b="$ended_after" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", (b - a) / hz }')
    if [ "$client" = pg_recvlogical ]; then
        # Everything pg_recvlogical does is streaming.
        echo "$process_wall $process_cpu $process_wall $process_cpu $server $walsender" >>"$work/$key.$client.runs"
    else
        local wall cpu
        read -r _ wall cpu _ < <(grep '^RESULT ' "$base.out")
        echo "$wall $cpu $process_wall $process_cpu $server $walsender" >>"$work/$key.$client.runs"
    fi
    printf '  %-28s round %d  %-15s %s\n' "$key" "$round" "$client" "$(tail -n 1 "$work/$key.$client.runs")"
}

# run_rounds KEY COUNT ENDPOS PLUGIN TRANSPORT CLIENT...: every client $repeat times, the order
# turning by one client each round. Live runs read a fresh copy of the template slot.
run_rounds() {
    local key=$1 count=$2 endpos=$3 plugin=$4 transport=$5
    shift 5
    local -a list=("$@")
    local number=${#list[@]} i client slot host port=$PGPORT
    host=$(host_of "$transport")
    # (run_client reads it: every client of a TLS round connects with TLS.)
    local client_sslmode
    client_sslmode=$(sslmode_of "$transport")
    [ "$key" = replayed ] && { host=$tcp_host; port=$replay_port; }
    for ((round = 1; round <= repeat; round++)); do
        for ((i = 0; i < number; i++)); do
            client=${list[$(((i + round - 1) % number))]}
            slot=bench_run
            [ "$key" = replayed ] || copy_slot "$slot" "$plugin"
            run_client "$key" "$client" "$slot" "$count" "$endpos" "$plugin" "$host" "$port" "$rows_table"
            [ "$key" = replayed ] || drop_slot "$slot"
        done
    done
}

# --- Report helpers ------------------------------------------------------------------------
# The median, minimum and maximum of column $2 of file $1.
median() {
    awk -v column="$2" '{ print $column }' "$1" | sort -g |
        awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
minimum() { awk -v column="$2" 'NR == 1 || $column < m { m = $column } END { print m }' "$1"; }
maximum() { awk -v column="$2" 'NR == 1 || $column > m { m = $column } END { print m }' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
per_change() { awk -v n="$2" -v c="$1" 'BEGIN { printf "%.2f", c * 1e6 / n }'; }
rate() { awk -v n="$1" -v w="$2" 'BEGIN { if (w > 0) printf "%.0f", n / w; else print "-" }'; }

# report KEY COUNT TITLE CLIENT...: changes/s and CPU per change, ratios to tidewire; with
# --walsender-stat, the walsender's counters per 1000 changes beneath.
report() {
    local key=$1 count=$2 title=$3 client
    shift 3
    echo
    echo "$title"
    printf '| %-15s | %9s | %19s | %10s | %9s | %9s | %7s | %9s | %9s | %9s |\n' client changes/s "changes/s min-max" \
        "rate/tidew" "CPU us/ch" "CPU/tidew" "proc us" "server s" "wals us/ch" "wall s"
    printf '|%s|\n' "-----------------|-----------|---------------------|------------|-----------|-----------|---------|-----------|------------|----------"
    local tw tc
    tw=$(median "$work/$key.tidewire.runs" 1)
    tc=$(median "$work/$key.tidewire.runs" 2)
    for client in "$@"; do
        local file=$work/$key.$client.runs w c
        w=$(median "$file" 1)
        c=$(median "$file" 2)
        printf '| %-15s | %9s | %19s | %10s | %9s | %9s | %7s | %9s | %10s | %9s |\n' "$client" "$(rate "$count" "$w")" \
            "$(rate "$count" "$(maximum "$file" 1)")-$(rate "$count" "$(minimum "$file" 1)")" \
            "$(ratio "$tw" "$w")" "$(per_change "$c" "$count")" "$(ratio "$c" "$tc")" \
            "$(per_change "$(median "$file" 4)" "$count")" "$(median "$file" 5)" \
            "$(per_change "$(median "$file" 6)" "$count")" "$w"
    done
    [ -n "$walsender_stat" ] && walsender_report "$key" "$count" "$@"
    return 0
}

# walsender_report KEY COUNT CLIENT...: the medians over the rounds of what perf counted in the
# walsender, per 1000 changes, and the mean size of its send() calls.
walsender_report() {
    local key=$1 count=$2 client file round
    shift 2
    echo "walsender, per 1000 changes (median of the rounds; perf's own cost inflates the CPU): task-clock ms, context switches,"
    echo "send(), epoll_wait(), recvfrom(), segments sent to the device, wake-ups of other tasks; bytes per send()"
    echo "| client          | CPU ms | ctx sw | send() | epoll_wait | recvfrom | segments | wake-ups | bytes/send |"
    echo "|-----------------|--------|--------|--------|------------|----------|----------|----------|------------|"
    for client in "$@"; do
        file=$work/$key.$client.walsender
        : >"$file"
        for ((round = 1; round <= repeat; round++)); do
            local stat=$walsender_stat/$key.$client.$round
            [ -s "$stat.perfstat" ] || continue
            local bytes sends
            read -r sends bytes < <(perf script -i "$stat.sends" 2>/dev/null |
                awk 'function value(hex, i, v) {
                           hex = tolower(substr(hex, 3)); v = 0
                           for (i = 1; i <= length(hex); i++) v = v * 16 + index("0123456789abcdef", substr(hex, i, 1)) - 1
                           return v
                       }
                       $NF ~ /^0x/ { v = value($NF); if (v > 0 && v < 2 ^ 40) { n++; b += v } } END { print n + 0, b + 0 }')
            awk -F, -v n="$count" -v sends="$sends" -v bytes="$bytes" '
                $3 == "task-clock" { t = $1 } $3 == "context-switches" { c = $1 }
                $3 ~ /sendto/ { s = $1 } $3 ~ /epoll_wait/ { e = $1 } $3 ~ /recvfrom/ { r = $1 }
                $3 == "net:net_dev_xmit" { rd = $1 } $3 == "sched:sched_wakeup" { w = $1 }
                END { k = 1000 / n; printf "%.2f %.1f %.1f %.1f %.1f %.1f %.1f %.0f\n", t * k, c * k, s * k, e * k, r * k,
                                   rd * k, w * k, (sends > 0 ? bytes / sends : 0) }' "$stat.perfstat" >>"$file"
        done
        [ -s "$file" ] || continue
        printf '| %-15s | %6s | %6s | %6s | %10s | %8s | %8s | %8s | %10s |\n' "$client" "$(median "$file" 1)" \
            "$(median "$file" 2)" "$(median "$file" 3)" "$(median "$file" 4)" "$(median "$file" 5)" \
            "$(median "$file" 6)" "$(median "$file" 7)" "$(median "$file" 8)"
    done
}

# matrix_row KEY COUNT CELL CLIENT...: one line of the matrix's table: tidewire's changes/s
# against the best peer's (pg_recvlogical, pgjdbc-read, pgjdbc-pending, by median), its walsender
# CPU and client CPU per change against the lowest any peer gave (by median), and the client CPU
# per change of tidewire taking the changes as bytes (tidewire-bin) against taking them as text.
matrix_row() {
    local key=$1 count=$2 cell=$3
    shift 3
    local client file best="" best_wall="" low_ws="" low_ws_client="" low_cpu="" low_cpu_client="" w ws c
    for client in "$@"; do
        case $client in pg_recvlogical | pgjdbc-read | pgjdbc-pending) ;; *) continue ;; esac
        file=$work/$key.$client.runs
        w=$(median "$file" 1) ws=$(median "$file" 6) c=$(median "$file" 2)
        if [ -z "$best" ] || awk -v a="$w" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then best=$client best_wall=$w; fi
        if [ -z "$low_ws" ] || awk -v a="$ws" -v b="$low_ws" 'BEGIN { exit !(a < b) }'; then low_ws=$ws low_ws_client=$client; fi
        if [ -z "$low_cpu" ] || awk -v a="$c" -v b="$low_cpu" 'BEGIN { exit !(a < b) }'; then low_cpu=$c low_cpu_client=$client; fi
    done
    local t=$work/$key.tidewire.runs b=$work/$key.$best.runs l=$work/$key.$low_ws_client.runs
    short() { case $1 in pg_recvlogical) echo recv ;; pgjdbc-read) echo read ;; pgjdbc-pending) echo pend ;; esac; }
    local bin=$work/$key.tidewire-bin.runs
    printf '| %s | %s (%s-%s) | %s %s (%s-%s) | **%s** | %s (%s-%s) | %s %s (%s-%s) | **%s** | %s | %s %s | **%s** | %s | **%s** |\n' "$cell" \
        "$(rate "$count" "$(median "$t" 1)")" "$(rate "$count" "$(maximum "$t" 1)")" "$(rate "$count" "$(minimum "$t" 1)")" \
        "$(short "$best")" "$(rate "$count" "$best_wall")" "$(rate "$count" "$(maximum "$b" 1)")" "$(rate "$count" "$(minimum "$b" 1)")" \
        "$(ratio "$best_wall" "$(median "$t" 1)")" \
        "$(per_change "$(median "$t" 6)" "$count")" "$(per_change "$(minimum "$t" 6)" "$count")" "$(per_change "$(maximum "$t" 6)" "$count")" \
        "$(short "$low_ws_client")" "$(per_change "$low_ws" "$count")" "$(per_change "$(minimum "$l" 6)" "$count")" \
        "$(per_change "$(maximum "$l" 6)" "$count")" "$(ratio "$(median "$t" 6)" "$low_ws")" \
        "$(per_change "$(median "$t" 2)" "$count")" "$(short "$low_cpu_client")" "$(per_change "$low_cpu" "$count")" \
        "$(ratio "$(median "$t" 2)" "$low_cpu")" "$(per_change "$(median "$bin" 2)" "$count")" \
        "$(ratio "$(median "$bin" 2)" "$(median "$t" 2)")"
}

machine="$(nproc) CPUs, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
echo "Machine: $machine; $(uname -sr); load $(cut -d' ' -f1-3 /proc/loadavg); PostgreSQL $(sql -c 'SHOW server_version');" \
    "$(java -version 2>&1 | head -n 1)${client_java_options:+; Java clients with $client_java_options}"

# --- Matrix: every transaction size, change size, plugin and transport -----------------------
if wanted matrix; then
    matrix_table=$work/matrix.table
    : >"$matrix_table"
    for size in $matrix_sizes; do
        rows=$(matrix_rows_of "$size")
        for mbatch in $matrix_batches; do
            [ "$mbatch" -le "$rows" ] || continue
            for plugin in $plugins; do
                for transport in $transports; do
                    list=(tidewire tidewire-bin pg_recvlogical pgjdbc-read pgjdbc-pending)
                    [ "$transport" = unix ] && list=(tidewire tidewire-bin pg_recvlogical)
                    [ -n "$other_library" ] && list+=(other)
                    key=mx-$size-$mbatch-$plugin-$transport
                    echo "bench: matrix: $rows changes of about $size bytes, transactions of $mbatch, $plugin over $transport, $repeat rounds"
                    template_slot=mx_${size}_$mbatch rows_table=mx$size
                    run_rounds "$key" "$rows" "$(cat "$work/mx_${size}_$mbatch.lsn")" "$plugin" "$transport" "${list[@]}"
                    template_slot=bench_template rows_table=$table
                    report "$key" "$rows" "Matrix: $rows changes of about $size bytes (transactions of $mbatch), $plugin over $transport, median of $repeat" \
                        "${list[@]}" | tee -a "$work/report"
                    matrix_row "$key" "$rows" "$mbatch | $size | $plugin | $transport" "${list[@]}" >>"$matrix_table"
                done
            done
        done
    done
    {
        echo
        echo "Matrix: tidewire against the best peer (pg_recvlogical recv, pgjdbc read() read, readPending() pend), median (min-max) of $repeat rounds"
        echo "rate: changes/s; walsender: its CPU us per change (utime+stime); client: the client's CPU us per change; ratios tidewire/peer from medians"
        echo "| txn rows | change B | plugin | transport | tidewire changes/s | best peer changes/s | rate ratio | walsender us/ch tidewire | lowest peer walsender | walsender ratio | client us/ch tidewire | lowest peer client | client ratio | bytes client us/ch | bytes/text client |"
        echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
        cat "$matrix_table"
    } | tee -a "$work/report"
fi

# --- Stream section: every client on the same backlog, per plugin and transport -------------
if wanted stream; then
    for plugin in $plugins; do
        for transport in $transports; do
            list=(tidewire pg_recvlogical libpq pgjdbc-read pgjdbc-pending)
            # pgjdbc has no Unix socket of its own; the libpq loop knows no wal2json format 2.
            [ "$transport" = unix ] && list=(tidewire pg_recvlogical libpq)
            [ "$plugin" = wal2json-v2 ] && list=("${list[@]/libpq/}") && read -ra list <<<"${list[*]}"
            [ -n "$other_library" ] && list+=(other)
            echo "bench: stream $plugin over $transport: $changes changes per run, $repeat rounds"
            run_rounds "live-$plugin-$transport" "$changes" "$end_lsn" "$plugin" "$transport" "${list[@]}"
            report "live-$plugin-$transport" "$changes" \
                "Live, $plugin over $transport: $changes INSERT changes (transactions of $batch rows), median of $repeat" \
                "${list[@]}" | tee -a "$work/report"
        done
    done
fi

# --- pgoutput: typed messages beside the text plugins' strings, on the same backlog -----------
# One cell per plugin and client over TCP, all in each round in an order that turns by one cell:
# test_decoding and wal2json text made into Java Strings by tidewire, pgoutput's bytes taken as
# they come (tidewire and pg_recvlogical), decoded into typed messages, and decoded with every
# column made a String.
if wanted pgoutput; then
    cells=("test_decoding tidewire")
    [[ " $plugins " == *" wal2json "* ]] && cells+=("wal2json tidewire")
    cells+=("pgoutput pg_recvlogical" "pgoutput pgoutput-bytes" "pgoutput pgoutput-typed" "pgoutput pgoutput-values")
    echo "bench: pgoutput beside the text plugins: $changes changes per run, $repeat rounds"
    for ((round = 1; round <= repeat; round++)); do
        for ((i = 0; i < ${#cells[@]}; i++)); do
            read -r plugin client <<<"${cells[$(((i + round - 1) % ${#cells[@]}))]}"
            copy_slot bench_run "$plugin"
            run_client "pgo-$plugin" "$client" bench_run "$changes" "$end_lsn" "$plugin" "$tcp_host" "$PGPORT"
            drop_slot bench_run
        done
    done
    {
        echo
        echo "pgoutput beside the text plugins over TCP: $changes INSERT changes (transactions of $batch rows), median of $repeat"
        echo "client us/ch: the client's CPU per change while streaming; text ratio: against test_decoding's text made a String"
        echo "| plugin | client | changes/s | changes/s min-max | client us/ch | text ratio | walsender us/ch | wall s |"
        echo "|---|---|---|---|---|---|---|---|"
        text_cpu=$(median "$work/pgo-test_decoding.tidewire.runs" 2)
        for cell in "${cells[@]}"; do
            read -r plugin client <<<"$cell"
            file=$work/pgo-$plugin.$client.runs
            w=$(median "$file" 1)
            c=$(median "$file" 2)
            echo "| $plugin | $client | $(rate "$changes" "$w") | $(rate "$changes" "$(maximum "$file" 1)")-$(rate "$changes" "$(minimum "$file" 1)") | $(per_change "$c" "$changes") | $(ratio "$c" "$text_cpu") | $(per_change "$(median "$file" 6)" "$changes") | $w |"
        done
    } | tee -a "$work/report"
fi

# --- Replayed: the client sets the pace ------------------------------------------------------
if wanted replay; then
    copy_slot bench_record test_decoding
    stream_file=$work/stream.tsv
    sql -c "COPY (SELECT lsn, data FROM pg_logical_slot_get_changes('bench_record', '$end_lsn', NULL)
                  WHERE lsn <= '$end_lsn') TO STDOUT" >"$stream_file"
    drop_slot bench_record
    recorded=$(grep -c -F $'\ttable public.'"$table: INSERT: " "$stream_file" || true)
    java -Xmx2g -cp "$classes" com.velk.replication.bench.ReplayServer --stream "$stream_file" \
        --port-file "$work/replay.port" --loops "$replay_loops" 2>"$work/replay.err" &
    replay_pid=$!
    for _ in $(seq 1 300); do
        [ -f "$work/replay.port" ] && break
        kill -0 "$replay_pid" 2>/dev/null || { cat "$work/replay.err" >&2; exit 1; }
        sleep 0.1
    done
    read -r replay_port replay_end_lsn <"$work/replay.port"
    replayed_changes=$((recorded * replay_loops))
    echo "bench: replayed: $replayed_changes changes per run from memory, $repeat rounds"
    list=(tidewire tidewire-bin pg_recvlogical libpq pgjdbc-read pgjdbc-pending)
    [ -n "$other_library" ] && list+=(other)
    run_rounds replayed "$replayed_changes" "$replay_end_lsn" test_decoding tcp "${list[@]}"
    kill "$replay_pid" 2>/dev/null || true
    wait "$replay_pid" 2>/dev/null || true
    replay_pid=""
    report replayed "$replayed_changes" \
        "Replayed: the backlog $replay_loops times over ($replayed_changes changes) from memory, median of $repeat" \
        "${list[@]}" | tee -a "$work/report"
fi

# --- Scale: N streams in one JVM against N pg_recvlogical processes ------------------------
if wanted scale; then
    scale_table=$work/scale.table
    for n in $scale_streams; do
        echo "bench: scale: $n streams of $changes changes, $scale_repeat rounds"
        for ((round = 1; round <= scale_repeat; round++)); do
            scale_clients=(tidewire pg_recvlogical)
            [ -n "$other_library" ] && scale_clients+=(other)
            order=()
            for ((i = 0; i < ${#scale_clients[@]}; i++)); do
                order+=("${scale_clients[$(((i + round - 1) % ${#scale_clients[@]}))]}")
            done
            for client in "${order[@]}"; do
                slots=()
                for ((i = 1; i <= n; i++)); do
                    slots+=("bench_scale_$i")
                    copy_slot "bench_scale_$i" test_decoding
                done
                base=$work/scale.$n.$client.$round
                ended_before=$(ended_children_ticks)
                sampler_pid=""
                if [ -n "$walsender_stat" ]; then
                    : >"$walsender_stat/scale.$n.$client.$round.cpu"
                    walsender_cpu_sampler "$walsender_stat/scale.$n.$client.$round.cpu" "$n" &
                    sampler_pid=$!
                fi
                if [ "$client" != pg_recvlogical ]; then
                    client_library=$library client_jar=$jar
                    [ "$client" = other ] && client_library=$other_library client_jar=$other_jar
                    java -Dtidewire.library="$client_library" -cp "$client_jar:$classes" com.velk.replication.bench.ScaleStream \
                        --slots "$(IFS=,; echo "${slots[*]}")" --changes "$changes" >"$base.out" 2>"$base.err" ||
                        { echo "bench: ScaleStream failed:" >&2; tail -n 20 "$base.err" >&2; exit 1; }
                    read -r _ wall cpu _ < <(grep '^RESULT ' "$base.out")
                    awk '/^STREAM / { print $3 }' "$base.out" >"$base.streams"
                else
                    start=$(date +%s.%N)
                    pids=()
                    for slot in "${slots[@]}"; do
                        (
                            TIMEFORMAT='%R %U %S'
                            { time "$recvlogical" --dbname="$PGDATABASE" --slot="$slot" --start --no-loop \
                                --endpos="$end_lsn" -f /dev/null 2>"$base.$slot.err"; } 2>"$base.$slot.time"
                        ) &
                        pids+=($!)
                    done
                    for pid in "${pids[@]}"; do
                        wait "$pid" || { echo "bench: pg_recvlogical failed (scale $n)" >&2; exit 1; }
                    done
                    wall=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.6f", e - s }')
                    cat "$base".*.time | awk '{ print $1 }' >"$base.streams"
                    cpu=$(cat "$base".*.time | awk '{ s += $2 + $3 } END { printf "%.3f", s }')
                fi
                read -r spread gap < <(sort -g "$base.streams" |
                    awk '{ v[NR] = $1 } END { printf "%.2f %.3f\n", v[NR] / v[1], v[NR] - v[1] }')
                # The walsenders' own CPU: every one of them ends with its stream (as in the other
                # live sections, through the postmaster's reaped children).
                await_no_walsender
                walsender=$(awk -v a="$ended_before" -v b="$(ended_children_ticks)" -v hz="$(getconf CLK_TCK)" \
                    'BEGIN { printf "%.2f", (b - a) / hz }')
                echo "$wall $cpu $spread $walsender $gap" >>"$work/scale.$n.$client.runs"
                printf '  scale %-3d round %d  %-15s wall %s s, CPU %s s, walsenders %s s, slowest/fastest stream %s (%s s apart)\n' \
                    "$n" "$round" "$client" "$wall" "$cpu" "$walsender" "$spread" "$gap"
                if [ -n "$sampler_pid" ]; then
                    kill "$sampler_pid" 2>/dev/null || true
                    wait "$sampler_pid" 2>/dev/null || true
                    # Each walsender's CPU, the last sample of its pid, from the cheapest to the dearest.
                    awk -v hz="$(getconf CLK_TCK)" '{ last[$1] = $2 } END { for (p in last) printf "%.2f\n", last[p] / hz }' \
                        "$walsender_stat/scale.$n.$client.$round.cpu" | sort -g | awk -v n="$n" '
                        { v[NR] = $1; line = line " " $1 }
                        END {
                            if (!NR) { print "    each walsender'"'"'s CPU: none sampled (a run shorter than the sampling)"; exit }
                            printf "    each walsender'"'"'s CPU, s:%s (dearest/cheapest %s%s)\n", line,
                                (v[1] > 0 ? sprintf("%.2f", v[NR] / v[1]) : "-"), (NR == n ? "" : ", " NR " of " n " sampled")
                        }'
                fi
                for slot in "${slots[@]}"; do drop_slot "$slot"; done
            done
        done
    done
    {
        echo
        echo "Scale: N streams of $changes changes each, one JVM against N pg_recvlogical processes, median of $scale_repeat"
        printf '| %3s | %15s | %19s | %15s | %19s | %12s | %16s | %16s | %13s | %15s | %15s |\n' N "tidewire ch/s" \
            "tidewire min-max" "recvlogical ch/s" "recvlogical min-max" "tidew/recv" "tidewire spread" \
            "recvlogical spread" "apart s" "client us/ch" "walsender us/ch"
        printf '|%s|\n' "-----|-----------------|---------------------|------------------|---------------------|--------------|------------------|--------------------|---------------|-----------------|----------------"
        for n in $scale_streams; do
            t=$work/scale.$n.tidewire.runs
            r=$work/scale.$n.pg_recvlogical.runs
            total=$((n * changes))
            printf '| %3d | %15s | %19s | %16s | %19s | %12s | %16s | %18s | %13s | %15s | %15s |\n' "$n" \
                "$(rate "$total" "$(median "$t" 1)")" \
                "$(rate "$total" "$(maximum "$t" 1)")-$(rate "$total" "$(minimum "$t" 1)")" \
                "$(rate "$total" "$(median "$r" 1)")" \
                "$(rate "$total" "$(maximum "$r" 1)")-$(rate "$total" "$(minimum "$r" 1)")" \
                "$(ratio "$(median "$r" 1)" "$(median "$t" 1)")" "$(median "$t" 3)" "$(median "$r" 3)" \
                "$(median "$t" 5) / $(median "$r" 5)" \
                "$(per_change "$(median "$t" 2)" "$total") / $(per_change "$(median "$r" 2)" "$total")" \
                "$(per_change "$(median "$t" 4)" "$total") / $(per_change "$(median "$r" 4)" "$total")"
        done
        echo "(spread: the slowest stream's time over the fastest's, median over the rounds; apart: the"
        echo "seconds between the fastest stream's finish and the slowest's, median, tidewire / pg_recvlogical;"
        echo "CPU per change: the client's (the whole JVM, or the N processes) and the N walsenders',"
        echo "tidewire / pg_recvlogical)"
        if [ -n "$other_library" ]; then
            echo "| N | other ch/s | other min-max | other/recv | other spread | other apart s |"
            echo "|---|------------|---------------|------------|--------------|---------------|"
            for n in $scale_streams; do
                o=$work/scale.$n.other.runs
                r=$work/scale.$n.pg_recvlogical.runs
                total=$((n * changes))
                printf '| %d | %s | %s | %s | %s | %s |\n' "$n" "$(rate "$total" "$(median "$o" 1)")" \
                    "$(rate "$total" "$(maximum "$o" 1)")-$(rate "$total" "$(minimum "$o" 1)")" \
                    "$(ratio "$(median "$r" 1)" "$(median "$o" 1)")" "$(median "$o" 3)" "$(median "$o" 5)"
            done
        fi
    } | tee -a "$work/report"
fi

# --- Latency: single-row transactions trickling in ------------------------------------------
if wanted latency; then
    printf 'INSERT INTO bench_latency VALUES ((extract(epoch FROM clock_timestamp()) * 1000000)::bigint);\n' \
        >"$work/latency.sql"
    list=(tidewire pg_recvlogical libpq)
    [ -n "$other_library" ] && list+=(other)
    latency_host=$(host_of "$latency_transport")
    latency_sslmode=$(sslmode_of "$latency_transport")
    echo "bench: latency: $latency_changes transactions at $latency_rate/s per run over $latency_transport, $repeat rounds"
    for ((round = 1; round <= repeat; round++)); do
        for ((i = 0; i < ${#list[@]}; i++)); do
            client=${list[$(((i + round - 1) % ${#list[@]}))]}
            sql -c "SELECT 1 FROM pg_create_logical_replication_slot('bench_latency', 'test_decoding')" >/dev/null
            out=$work/latency.$client.$round
            case $client in
            tidewire | other)
                client_library=$library client_jar=$jar
                [ "$client" = other ] && client_library=$other_library client_jar=$other_jar
                PGHOST=$latency_host PGSSLMODE=$latency_sslmode java -Dtidewire.library="$client_library" -cp "$client_jar:$classes" \
                    com.velk.replication.bench.TidewireStream --slot bench_latency --changes "$latency_changes" \
                    --latency true >"$out.out" 2>"$out.err" &
                reader=$!
                writer_side="" ;;
            libpq)
                PGHOST=$latency_host PGSSLMODE=$latency_sslmode "$libpq_stream" --slot bench_latency --changes "$latency_changes" --latency \
                    >"$out.out" 2>"$out.err" &
                reader=$!
                writer_side="" ;;
            pg_recvlogical)
                mkfifo "$out.fifo"
                "$libpq_stream" --stdin --changes "$latency_changes" <"$out.fifo" >"$out.out" 2>"$out.err" &
                reader=$!
                PGHOST=$latency_host PGSSLMODE=$latency_sslmode "$recvlogical" --dbname="$PGDATABASE" --slot=bench_latency --start -f "$out.fifo" \
                    2>"$out.recv.err" &
                writer_side=$! ;;
            esac
            sleep 1.5 # the stream has started
            # Each transaction is committed and flushed at once, as a latency-minded server is set up.
            PGOPTIONS="-c synchronous_commit=on" "$pgbench" -n -c 1 -R "$latency_rate" -t "$latency_changes" \
                -f "$work/latency.sql" postgres >"$out.pgbench" 2>&1 &
            trickle=$!
            if [ "$latency_burst" -gt 0 ]; then
                sleep 1
                PGOPTIONS="-c synchronous_commit=on" sql -c "INSERT INTO bench_burst SELECT generate_series(1, $latency_burst)"
            fi
            wait "$trickle" || { echo "bench: pgbench failed:" >&2; cat "$out.pgbench" >&2; exit 1; }
            wait "$reader" || { echo "bench: $client failed in the latency run:" >&2; tail "$out.err" >&2; exit 1; }
            if [ -n "$writer_side" ]; then
                kill -INT "$writer_side" 2>/dev/null || true
                wait "$writer_side" 2>/dev/null || true
            fi
            read -r _ _ p50 p99 max < <(grep '^LATENCY ' "$out.out")
            echo "$p50 $p99 $max" >>"$work/latency.$client.runs"
            printf '  latency round %d  %-15s p50 %s ms, p99 %s ms, max %s ms\n' "$round" "$client" "$p50" "$p99" "$max"
            drop_slot bench_latency
        done
    done
    {
        echo
        burst=""
        [ "$latency_burst" -gt 0 ] && burst=", a burst of $latency_burst rows one second in"
        echo "Latency: $latency_changes one-row transactions at $latency_rate/s$burst, over $latency_transport, commit to receipt (ms), median of $repeat"
        echo "| client          | p50 ms | p50 min-max   | p99 ms | p99 min-max   | max ms | p99 - recvlogical p99 |"
        echo "|-----------------|--------|---------------|--------|---------------|--------|-----------------------|"
        rp99=$(median "$work/latency.pg_recvlogical.runs" 2)
        for client in "${list[@]}"; do
            f=$work/latency.$client.runs
            printf '| %-15s | %6s | %13s | %6s | %13s | %6s | %21s |\n' "$client" "$(median "$f" 1)" \
                "$(minimum "$f" 1)-$(maximum "$f" 1)" "$(median "$f" 2)" "$(minimum "$f" 2)-$(maximum "$f" 2)" \
                "$(median "$f" 3)" "$(awk -v a="$(median "$f" 2)" -v b="$rp99" 'BEGIN { printf "%+.3f", a - b }')"
        done
    } | tee -a "$work/report"
fi

# --- Idle: a stream with nothing to send ----------------------------------------------------
if wanted idle; then
    echo "bench: idle: ${idle_seconds} s per client"
    sql -c "SELECT 1 FROM pg_create_logical_replication_slot('bench_idle', 'test_decoding')" >/dev/null
    java -Dtidewire.library="$library" -cp "$jar:$classes" com.velk.replication.bench.TidewireStream \
        --slot bench_idle --changes 1 --idle-seconds "$idle_seconds" >"$work/idle.tidewire" 2>"$work/idle.tidewire.err"
    java -cp "$jar:$classes" com.velk.replication.bench.TidewireStream --slot none --changes 1 \
        --idle-seconds "$idle_seconds" --sleep-only true >"$work/idle.sleep" 2>&1
    # pg_recvlogical over the same time plus its own start (a few milliseconds of CPU).
    TIMEFORMAT='%U %S'
    { time timeout -s INT "$((idle_seconds + 2))" "$recvlogical" --dbname="$PGDATABASE" --slot=bench_idle --start \
        -f /dev/null 2>/dev/null || true; } 2>"$work/idle.recv"
    drop_slot bench_idle
    {
        echo
        echo "Idle: CPU seconds over $idle_seconds s of a stream that receives nothing"
        echo "| client                    | CPU s |"
        echo "|---------------------------|-------|"
        printf '| %-25s | %5s |\n' "tidewire (whole JVM)" "$(awk '/^IDLE / { print $2 }' "$work/idle.tidewire")"
        printf '| %-25s | %5s |\n' "a JVM that only sleeps" "$(awk '/^IDLE / { print $2 }' "$work/idle.sleep")"
        printf '| %-25s | %5s |\n' "pg_recvlogical ($((idle_seconds + 2)) s)" "$(awk '{ print $1 + $2 }' "$work/idle.recv")"
    } | tee -a "$work/report"
fi

# --- Memory: one long run -----------------------------------------------------------------
if wanted memory; then
    every=$(((memory_changes + 9) / 10))
    out=$work/memory.out
    copy_slot bench_memory test_decoding
    # A fixed, pre-touched Java heap: the resident set cannot grow by heap expansion, so any
    # growth would be native memory.
    # shellcheck disable=SC2086 # the options are words
    java -Xms128m -Xmx128m -XX:+AlwaysPreTouch $memory_java_options \
        -Dtidewire.library="$library" -Dbench.nativeheap="$probe" \
        -cp "$jar:$classes" com.velk.replication.bench.TidewireStream --slot bench_memory \
        --changes "$memory_changes" --table "$table" --sample-every "$every" >"$out" 2>"$work/memory.err" ||
        { echo "bench: the memory check failed:" >&2; tail -n 20 "$work/memory.err" >&2; exit 1; }
    drop_slot bench_memory
    {
        echo
        echo "Memory of the tidewire JVM streaming $memory_changes changes live" \
            "(-Xms128m -Xmx128m -XX:+AlwaysPreTouch${memory_java_options:+ $memory_java_options}):"
        printf '| %10s | %10s | %12s | %11s | %14s | %16s |\n' changes "VmRSS MiB" "RssAnon MiB" "malloc MiB" \
            "Java heap MiB" "JVM non-heap MiB"
        echo "|------------|------------|--------------|-------------|----------------|------------------|"
        awk '/^SAMPLE / { printf "| %10d | %10.1f | %12.1f | %11.1f | %14.1f | %16.1f |\n", $2, $3 / 1024, $4 / 1024,
                          $5 / 1024, $6 / 1024, $7 / 1024 }' "$out"
        awk '/^SAMPLE / { n++; c[n] = $2; rss[n] = $3; m[n] = $5; jvm[n] = $7 }
            END {
                # From the first sample after warm-up (the JIT, the first buffers) to the last.
                first = (n >= 3) ? 2 : 1
                printf "From %d to %d changes: VmRSS %+.1f MiB (%+.2f bytes per change), malloc in use %+.1f MiB, JVM non-heap %+.1f MiB\n",
                    c[first], c[n], (rss[n] - rss[first]) / 1024,
                    (c[n] > c[first]) ? (rss[n] - rss[first]) * 1024 / (c[n] - c[first]) : 0,
                    (m[n] - m[first]) / 1024, (jvm[n] - jvm[first]) / 1024
            }' "$out"
    } | tee -a "$work/report"
fi

# --- Escaping memory check ----------------------------------------------------------------
if wanted escape; then
    out=$work/escape.out
    java -Xms128m -Xmx128m -XX:+AlwaysPreTouch -Dtidewire.library="$library" -Dbench.nativeheap="$probe" \
        -cp "$jar:$classes" com.velk.replication.bench.EscapeMemory --calls "$escape_calls" >"$out" \
        2>"$work/escape.err" ||
        { echo "bench: the escaping memory check failed:" >&2; tail -n 20 "$work/escape.err" >&2; exit 1; }
    {
        echo
        echo "Native memory over $escape_calls rounds of PQescapeLiteral, PQescapeIdentifier, PQencryptPassword,"
        echo "PQescapeStringConn, a refused PQescapeLiteral and a null-box lo_import_with_oid (about 1 KB of text each):"
        printf '%10s %11s\n' rounds "malloc KiB"
        awk '/^SAMPLE / { printf "%10d %11.1f\n", $2, $3 / 1024 }' "$out"
        awk '/^SAMPLE / { n++; m[n] = $3 } /^CONTROL / { control = $2 }
            END { first = (n >= 3) ? 2 : 1
                  printf "From the second sample to the last: malloc in use %+.1f KiB; control, 1000 unfreed PQescapeByteaConn buffers: %+.1f KiB\n",
                      (m[n] - m[first]) / 1024, control / 1024 }' "$out"
    } | tee -a "$work/report"
fi

# --- Call costs: single calls against hand-written JNI and pgjdbc -------------------------------
if wanted calls; then
    echo "bench: call costs over $call_rows x 5 text cells, $call_passes timed passes"
    java -Dtidewire.library="$library" -Dbench.baseline="$baseline" -cp "$jar:$classes:$pgjdbc_jar" \
        com.velk.replication.bench.CallCost --rows "$call_rows" --passes "$call_passes" >"$work/calls.out" 2>"$work/calls.err" ||
        { echo "bench: the call-cost run failed:" >&2; tail -n 20 "$work/calls.err" >&2; exit 1; }
    if [ -n "$other_library" ]; then
        # The other build's figures under their own names, measured in the same JVM run's way.
        java -Dtidewire.library="$other_library" -Dbench.baseline="$baseline" -cp "$other_jar:$classes:$pgjdbc_jar" \
            com.velk.replication.bench.CallCost --rows "$call_rows" --passes "$call_passes" --jdbc false \
            2>"$work/calls.err" | awk '$2 ~ /^PQ/ { $2 = "other." $2; print }' >>"$work/calls.out" ||
            { echo "bench: the call-cost run of the other library failed:" >&2; tail -n 20 "$work/calls.err" >&2; exit 1; }
    fi
    {
        echo
        echo "Call costs: ns per call (per cell for values), median of $call_passes passes"
        echo "| call                          | ns     | min-max       | / NewStringUTF baseline | / pgjdbc getString | / empty native |"
        echo "|-------------------------------|--------|---------------|-------------------------|--------------------|----------------|"
        awk '/^CALL / { ns[$2] = $3; lo[$2] = $4; hi[$2] = $5; order[++n] = $2 }
            END {
                for (i = 1; i <= n; i++) {
                    name = order[i]; kind = name; sub(/.*\./, "", kind)
                    utf = "-"; jdbc = "-"; empty = "-"
                    if (name ~ /getvalue|NewString|NewByteArray|Constructor|getString/) {
                        if (("baseline.NewStringUTF." kind) in ns) utf = sprintf("%.2f", ns[name] / ns["baseline.NewStringUTF." kind])
                        if (("pgjdbc.getString." kind) in ns) jdbc = sprintf("%.2f", ns[name] / ns["pgjdbc.getString." kind])
                    } else if ("baseline.empty" in ns) {
                        empty = sprintf("%.2f", ns[name] / ns["baseline.empty"])
                    }
                    printf "| %-29s | %6.2f | %13s | %23s | %18s | %14s |\n", name, ns[name], lo[name] "-" hi[name], utf, jdbc, empty
                }
            }' "$work/calls.out"
    } | tee -a "$work/report"
fi

echo
echo "bench: all sections done; the tables above are the results (load at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
