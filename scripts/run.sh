#!/usr/bin/env bash
# Builds Voxtrell and starts it on the current desktop session.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
# the program alone; the tests and benchmarks are built by the test command
"$root/scripts/build.sh" voxtrell
build="$(realpath -m "${VOXTRELL_BUILD_DIR:-$root/build}")"
if [[ ! -x "$build/voxtrell" ]]; then
  echo "The desktop program is not built yet." >&2
  exit 1
fi
exec "$build/voxtrell" "$@"
