#!/usr/bin/env bash
# Builds everything and runs every test inside a private test desktop (X, window manager,
# session bus, sound server), which is stopped again at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
source "$root/scripts/testenv/env.sh"
trap testenv_stop EXIT
testenv_start
cd "$(realpath -m "${VOXTRELL_BUILD_DIR:-$root/build}")"
rc=0
ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@" || rc=$?
testenv_sanitizer_reports || rc=1
exit "$rc"
