#!/usr/bin/env bash
# Screenshots of the main window (every tab and record state, both palettes) into build/screens/.
# Usage: bash tools/screens/screens.sh [output folder] [interface language: de (default) or en]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(realpath -m "${VOXTRELL_BUILD_DIR:-$root/build}")"
out="$(realpath -m "${1:-$build/screens}")"
cmake --build "$build" --target voxtrell synth_whisper_model >/dev/null
if [[ -z "${DISPLAY:-}" ]]; then
  source "$root/scripts/testenv/env.sh"
  trap testenv_stop EXIT
  testenv_start >/dev/null
fi
VOXTRELL_BIN="$build/voxtrell" VOXTRELL_SYNTH_MODEL="$build/tools/synth_model/synth_whisper_model" \
  node "$root/tools/screens/screens.js" "$out" "${2:-de}"
echo "screenshots in $out"
