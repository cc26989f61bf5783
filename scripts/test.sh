#!/usr/bin/env bash
# Everything from a fresh machine: install dependencies, build the library (plain and with
# AddressSanitizer/UBSan), and run the C++ unit tests and the Java suite (on both builds) against
# a throwaway PostgreSQL cluster.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" -DTIDEWIRE_TESTS=ON -DTIDEWIRE_SANITIZED_COPY=ON
cd "${BUILD_DIR:-$root/build}"
ctest --output-on-failure "$@"
