#!/usr/bin/env bash
# Configures and builds into build/: the named targets (e.g. `voxtrell`), else everything.
# VOXTRELL_CMAKE_ARGS adds configure options, VOXTRELL_BUILD_DIR picks another build folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${VOXTRELL_BUILD_DIR:-$root/build}")"
# shellcheck disable=SC2086  # the options are meant to split
cmake -S "$root" -B "$build" -G Ninja ${VOXTRELL_CMAKE_ARGS:-}
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
