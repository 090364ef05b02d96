#!/usr/bin/env bash
# Configures and builds everything into build/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$root" -B "$root/build" -G Ninja ${VOXTRELL_CMAKE_ARGS:-}
cmake --build "$root/build" -j "$(nproc)"
