#!/usr/bin/env bash
# Builds Voxtrell and starts it on the current desktop session.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
if [[ ! -x "$root/build/voxtrell" ]]; then
  echo "The desktop program is not built yet." >&2
  exit 1
fi
exec "$root/build/voxtrell" "$@"
