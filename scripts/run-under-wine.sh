#!/usr/bin/env bash
# Runs a Windows x86-64 program under wine with the Windows libpq's folder on its DLL search path:
#
#   run-under-wine.sh PROGRAM.exe [ARGS...]
#
# TIDEWIRE_WINDOWS_DEPS names the folder of scripts/fetch-windows-deps.sh, whose sums are checked
# before anything from it runs. The wine prefix lives there too (TIDEWIRE_WINE_PREFIX overrides),
# made on first use.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=${1:?usage: run-under-wine.sh PROGRAM.exe [ARGS...]}
shift
deps=${TIDEWIRE_WINDOWS_DEPS:?TIDEWIRE_WINDOWS_DEPS names no folder}
"$here/fetch-windows-deps.sh" "$deps"

wine64=$(command -v wine64 || true)
if [ -z "$wine64" ] && [ -x /usr/lib/wine/wine64 ]; then wine64=/usr/lib/wine/wine64; fi
[ -n "$wine64" ] || { echo "run-under-wine: wine64 not found (scripts/setup.sh --windows)" >&2; exit 1; }

export WINEPREFIX=${TIDEWIRE_WINE_PREFIX:-$deps/wine-prefix}
export WINEDEBUG=-all
# No Mono or Gecko installers: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPATH="Z:${deps//\//\\}\\libpq"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    "$wine64" wineboot --init >/dev/null 2>&1 || { echo "run-under-wine: wineboot failed" >&2; exit 1; }
fi
exec "$wine64" "$program" "$@"
