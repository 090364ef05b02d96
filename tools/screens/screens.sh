#!/usr/bin/env bash
# Screenshots of the real program into build/screens/: the main window's tabs and states in both
# palettes, a first run, and the overlay through one real dictation.
# Usage: bash tools/screens/screens.sh [output folder] [interface language: de (default) or en]
# The shots of the Ollama tab and the overlay use a stand-in Ollama on a free loopback port.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(realpath -m "${VOXTRELL_BUILD_DIR:-$root/build}")"
out="$(realpath -m "${1:-$build/screens}")"
"$root/scripts/setup.sh" >/dev/null
"$root/scripts/build.sh" voxtrell synth_whisper_model >/dev/null
# the hotkey, the speech and the windows go to the private test desktop, never to a real one
if [[ -z "${TESTENV_PULSE_PID:-}" ]]; then
  source "$root/scripts/testenv/env.sh"
  trap testenv_stop EXIT
  testenv_start >/dev/null
fi
VOXTRELL_BIN="$build/voxtrell" VOXTRELL_SYNTH_MODEL="$build/tools/synth_model/synth_whisper_model" \
  VOXTRELL_LAUNCHER="$root/tests/desktop/launch_program.sh" \
  node "$root/tools/screens/screens.js" "$out" "${2:-de}"
echo "screenshots in $out"
