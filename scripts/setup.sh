#!/usr/bin/env bash
# Installs what building, testing and the demo need, from Debian's packages; skips what is there.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libpq-dev libpq5 postgresql-15 postgresql-server-dev-15
          postgresql-15-wal2json openjdk-17-jdk-headless junit5 libgtest-dev util-linux procps dpkg-dev)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" = 0 ] || sudo=sudo
    echo "setup: installing ${missing[*]}"
    $sudo apt-get update -qq
    # The Debian server package creates and starts a default cluster; the tests use their own.
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
