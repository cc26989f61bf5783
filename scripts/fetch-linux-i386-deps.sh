#!/usr/bin/env bash
# Unpacks the i386 libpq headers and the i386 port library into DIR for the 32-bit x86 build:
#
#   fetch-linux-i386-deps.sh DIR
#
# Their -dev packages cannot be installed beside the amd64 ones, so they are downloaded at the
# versions of the installed i386 libpq5 and amd64 server headers and unpacked, not installed.
# The amd64 headers will not do: with -m32 they make pg_int64 4 bytes wide.
set -euo pipefail
dir=${1:?usage: fetch-linux-i386-deps.sh DIR}

installed() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null; }
libpq_version=$(installed libpq5:i386) ||
    { echo "fetch-linux-i386-deps: libpq5:i386 is not installed (scripts/setup.sh --linux-i386)" >&2; exit 1; }
server_version=$(installed postgresql-server-dev-15:amd64) || server_version=$libpq_version
stamp="libpq-dev:i386=$libpq_version postgresql-server-dev-15:i386=$server_version"

mkdir -p "$dir"
if [ -f "$dir/.complete" ] && [ "$(cat "$dir/.complete")" = "$stamp" ]; then exit 0; fi

rm -rf "$dir/root"
work=$(mktemp -d "$dir/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt's download sandbox user must be able to write there.
chmod 755 "$work"
(cd "$work" && apt-get download -qq "libpq-dev:i386=$libpq_version" \
    "postgresql-server-dev-15:i386=$server_version" 2>&1 | grep -v 'unsandboxed' >&2 || true)
for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$dir/root"; done
[ -f "$dir/root/usr/include/postgresql/libpq-fe.h" ] && [ -f "$dir/root/usr/lib/postgresql/15/lib/libpgport_shlib.a" ] ||
    { echo "fetch-linux-i386-deps: the packages did not unpack as expected" >&2; exit 1; }
printf '%s\n' "$stamp" >"$dir/.complete"
