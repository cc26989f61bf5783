#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests and the demo, on a loopback port and a Unix socket
# in its folder only.
#
#   pg-cluster.sh start DIR       create DIR, initdb, start; writes DIR/env (PG* variables to source;
#                                 TIDEWIRE_PG_SOCKET_DIR, the folder of its Unix socket, or empty;
#                                 TIDEWIRE_PG_SSL_ROOT_CERT, the CA of its TLS certificate, or empty)
#   pg-cluster.sh stop DIR        stop the server (if running) and remove DIR
#   pg-cluster.sh restart DIR     fast shutdown and start again, same port
#   pg-cluster.sh stop-server DIR / start-server DIR
#
# The server is the one in $TIDEWIRE_PG_BINDIR (a folder with initdb, pg_ctl and postgres, such as
# one of scripts/fetch-pg-versions.sh), or --bindir FOLDER before the action; by default this
# machine's PostgreSQL. The other actions use the folder that `start` used. Its programs run
# without the caller's LD_LIBRARY_PATH, which may name another libpq for the clients under test:
# they find their own libraries.
#
# The server runs as the `postgres` system user when this script runs as root, as the current
# user otherwise. Logical decoding is on (wal_level=logical) and the test user `tidewire` may log in
# and replicate, with a random password kept in DIR/pgpass.
#
# TLS is on where openssl is found and the server was built with TLS: the script makes a CA of its
# own (DIR/ca.crt; its key is thrown away once it has signed) and a server certificate for the
# address 127.0.0.1 and the name tidewire.test, and the loopback rules are hostssl and hostnossl
# ones. The clients still default to sslmode=disable (PGSSLMODE in DIR/env); a client asks for TLS
# with sslmode=require, or verify-full with sslrootcert=DIR/ca.crt.
set -euo pipefail

bindir=${TIDEWIRE_PG_BINDIR:-}
if [ "${1:-}" = --bindir ]; then bindir=${2:?server binary folder missing}; shift 2; fi
action=${1:?usage: pg-cluster.sh start|stop|restart|stop-server|start-server DIR}
dir=${2:?cluster directory missing}

if [ "$action" != start ] && [ -f "$dir/bindir" ]; then
    bindir=$(cat "$dir/bindir")
elif [ -n "$bindir" ]; then
    [ -x "$bindir/initdb" ] || { echo "pg-cluster: no initdb in $bindir" >&2; exit 1; }
else
    for candidate in "$(pg_config --bindir 2>/dev/null || true)" /usr/lib/postgresql/15/bin; do
        if [ -n "$candidate" ] && [ -x "$candidate/initdb" ]; then bindir=$candidate; break; fi
    done
    [ -n "$bindir" ] || { echo "pg-cluster: PostgreSQL server binaries (initdb) not found" >&2; exit 1; }
fi

as_server_user() {
    if [ "$(id -u)" = 0 ]; then
        env -u LD_LIBRARY_PATH runuser -u postgres -- "$@"
    else
        env -u LD_LIBRARY_PATH "$@"
    fi
}

pg_ctl_() { as_server_user "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" "$@"; }

# make_certificates DIR: the CA (DIR/ca.crt) and the server's key and certificate signed by it
# (DIR/server.key, DIR/server.crt). Elliptic-curve keys, which take milliseconds to make.
make_certificates() {
    local out=$1 work
    work=$(mktemp -d "$out/certificates.XXXXXX")
    local curve=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1)
    openssl req -x509 -new -nodes "${curve[@]}" -keyout "$work/ca.key" -out "$out/ca.crt" -days 30 \
        -subj "/CN=tidewire test CA" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>"$work/log" &&
        openssl req -new -nodes "${curve[@]}" -keyout "$out/server.key" -out "$work/server.csr" \
            -subj "/CN=tidewire.test" 2>>"$work/log" &&
        printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:tidewire.test" "basicConstraints=critical,CA:FALSE" \
            "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >"$work/server.ext" &&
        openssl x509 -req -in "$work/server.csr" -CA "$out/ca.crt" -CAkey "$work/ca.key" \
            -set_serial "0x$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')" -days 30 -extfile "$work/server.ext" \
            -out "$out/server.crt" 2>>"$work/log" ||
        { cat "$work/log" >&2; rm -rf "$work"; return 1; }
    rm -rf "$work"
}

free_port() {
    local port
    for _ in $(seq 1 200); do
        port=$((20000 + RANDOM % 30000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
    done
    echo "pg-cluster: no free port found" >&2
    return 1
}

case "$action" in
start)
    mkdir -p "$dir"
    chmod 700 "$dir"
    [ "$(id -u)" = 0 ] && chown postgres: "$dir"
    as_server_user test -x "$bindir/postgres" ||
        { echo "pg-cluster: the server user cannot run $bindir/postgres (permissions of its folders?)" >&2; exit 1; }
    printf '%s\n' "$bindir" >"$dir/bindir"
    password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    printf '%s\n' "$password" >"$dir/pwfile"
    [ "$(id -u)" = 0 ] && chown postgres: "$dir/pwfile"
    as_server_user "$bindir/initdb" -D "$dir/data" -U tidewire --pwfile="$dir/pwfile" \
        --auth=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
        { cat "$dir/initdb.log" >&2; exit 1; }
    rm -f "$dir/pwfile"
    # A Unix socket in DIR as well, where its path fits in a socket address (the server adds
    # /.s.PGSQL.PORT to the folder) and in the settings and password file as it stands.
    socket_dir=$(cd "$dir" && pwd)
    case $socket_dir in *[\'\\:]*) socket_dir= ;; esac
    [ ${#socket_dir} -le 90 ] || socket_dir=
    cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$socket_dir'
wal_level = logical
max_wal_senders = 20
max_replication_slots = 20
max_prepared_transactions = 10
wal_sender_timeout = 0
fsync = off
synchronous_commit = off
full_page_writes = off
# Autovacuum's analyses are transactions of their own, which logical decoding hands on as empty
# transactions at moments no test controls, in the middle of streams that tests compare exactly.
autovacuum = off
CONF
    # Servers that only load the output plugins they list are told of the JSON plugin too.
    if as_server_user "$bindir/postgres" --describe-config 2>/dev/null | grep '^output_plugin_libraries' >/dev/null; then
        echo "output_plugin_libraries = 'pgoutput, test_decoding, wal2json'" >>"$dir/data/postgresql.conf"
    fi
    # TLS where both openssl and the server's build have it (ssl_library names the server's).
    ssl_root_cert=
    if command -v openssl >/dev/null &&
        [ -n "$(as_server_user "$bindir/postgres" -D "$dir/data" -C ssl_library 2>/dev/null || true)" ]; then
        make_certificates "$dir"
        mv "$dir/server.key" "$dir/server.crt" "$dir/data/"
        chmod 600 "$dir/data/server.key"
        [ "$(id -u)" = 0 ] && chown postgres: "$dir/data/server.key" "$dir/data/server.crt"
        ssl_root_cert=$(cd "$dir" && pwd)/ca.crt
        cat >>"$dir/data/postgresql.conf" <<CONF
ssl = on
ssl_cert_file = 'server.crt'
ssl_key_file = 'server.key'
CONF
    fi
    tcp_rule=host
    [ -z "$ssl_root_cert" ] || tcp_rule="hostssl hostnossl"
    for rule in $tcp_rule; do
        printf '%-9s %-11s tidewire 127.0.0.1/32 scram-sha-256\n' "$rule" all "$rule" replication
    done >"$dir/data/pg_hba.conf"
    cat >>"$dir/data/pg_hba.conf" <<HBA
local     all         tidewire              scram-sha-256
local     replication tidewire              scram-sha-256
HBA
    # Clusters started side by side may pick the same free port; the one that loses tries another
    # (the last port setting of the file counts).
    for attempt in 1 2 3; do
        port=$(free_port)
        echo "port = $port" >>"$dir/data/postgresql.conf"
        rm -f "$dir/server.log"
        if pg_ctl_ -w -t 60 start >/dev/null; then break; fi
        if [ $attempt = 3 ] || ! grep -q 'could not bind' "$dir/server.log"; then
            tail -n 20 "$dir/server.log" >&2
            exit 1
        fi
    done
    # Owned by whoever runs this script: the clients that read it run as that user.
    printf '127.0.0.1:%s:*:tidewire:%s\n' "$port" "$password" >"$dir/pgpass"
    [ -z "$socket_dir" ] || printf '%s:%s:*:tidewire:%s\n' "$socket_dir" "$port" "$password" >>"$dir/pgpass"
    # The certificate's name, for clients that give it as the host and 127.0.0.1 as hostaddr.
    [ -z "$ssl_root_cert" ] || printf 'tidewire.test:%s:*:tidewire:%s\n' "$port" "$password" >>"$dir/pgpass"
    chmod 600 "$dir/pgpass"
    [ "$(id -u)" = 0 ] && chown root: "$dir/pgpass"
    cat >"$dir/env" <<ENV
export PGHOST=127.0.0.1
export PGPORT=$port
export PGUSER=tidewire
export PGDATABASE=postgres
export PGPASSFILE=$dir/pgpass
export PGGSSENCMODE=disable
export PGSSLMODE=disable
export TIDEWIRE_PG_DIR=$dir
export TIDEWIRE_PG_SOCKET_DIR=$socket_dir
export TIDEWIRE_PG_SSL_ROOT_CERT=$ssl_root_cert
ENV
    ;;
stop)
    if [ -f "$dir/data/postmaster.pid" ]; then pg_ctl_ -w -m immediate stop >/dev/null 2>&1 || true; fi
    rm -rf "$dir"
    ;;
restart)
    pg_ctl_ -w -t 60 -m fast restart >/dev/null
    ;;
stop-server)
    pg_ctl_ -w -t 60 -m fast stop >/dev/null
    ;;
start-server)
    pg_ctl_ -w -t 60 start >/dev/null
    ;;
*)
    echo "pg-cluster: unknown action $action" >&2
    exit 2
    ;;
esac
