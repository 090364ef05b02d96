#!/usr/bin/env bash
# Start-up and idle cost of the desktop program.
#   - time from process start to the main page loaded with its scripts run (the shell's debug
#     line "Seite geladen: voxtrell://localhost/index.html", time-stamped by the logger), and to
#     the end of the set-up step (tray and hotkey: "Voxtrell gestartet. Hotkey: ...")
#   - resident memory when idle: the native process and its web processes separately
#   - CPU time used while idle (should be zero: no polling loops), optionally with the main window
#     hidden as after its close button (then only the hidden pages and the tray are left)
# Usage: bash bench/startup/startup_bench.sh [runs=5] [idle_seconds=10] [shown|hidden] [settle_seconds=3]
# The settle time lies between the last start (and hiding) and the idle window. WebKit finishes its
# start-up in the web process within about 30 s of the page load (a full garbage collection, its
# allocator returning pages, idle worker threads ending): a settle time of 30 shows the lasting
# idle cost without that start-up remainder.
# Uses the current desktop when DISPLAY is set, else starts the private test desktop.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$root/build/voxtrell"
runs="${1:-5}"
idle="${2:-10}"
main_window="${3:-shown}"
settle="${4:-3}"
[[ -x "$bin" ]] || { echo "build first: scripts/build.sh" >&2; exit 1; }
if [[ -z "${DISPLAY:-}" ]]; then
  source "$root/scripts/testenv/env.sh"
  trap testenv_stop EXIT
  testenv_start >/dev/null
fi
work="$(mktemp -d /tmp/voxtrell-bench.XXXXXX)"
pid=""
cleanup_app() { if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi; pid=""; }
trap 'cleanup_app; rm -rf "$work"; [[ "$(type -t testenv_stop)" == function ]] && testenv_stop || true' EXIT

ms_of_log_line() {  # "[2026-01-02 03:04:05.678] ..." -> epoch milliseconds
  local stamp; stamp="$(sed -E 's/^\[([^]]+)\].*/\1/' <<<"$1")"
  echo $(( $(date -d "$stamp" +%s%N) / 1000000 ))
}

start_app() {  # $1: run folder
  mkdir -p "$1/data" "$1/run"; chmod 700 "$1/run"
  t0=$(( $(date +%s%N) / 1000000 ))
  XDG_DATA_HOME="$1/data" XDG_CACHE_HOME="$1/cache" XDG_RUNTIME_DIR="$1/run" VOXTRELL_LOG=debug \
    "$bin" 2>"$1/err" >/dev/null &
  pid=$!
  local line=""
  for _ in $(seq 1500); do
    line="$(grep -m1 'Seite geladen: voxtrell://localhost/index.html' "$1/err" || true)"
    [[ -n "$line" ]] && break
    sleep 0.01
  done
  [[ -n "$line" ]] || { echo "the main page did not load" >&2; cat "$1/err" >&2; exit 1; }
  last_ms=$(( $(ms_of_log_line "$line") - t0 ))
  local setup=""
  for _ in $(seq 1500); do
    setup="$(grep -m1 'Voxtrell gestartet. Hotkey: ' "$1/err" || true)"
    [[ -n "$setup" ]] && break
    sleep 0.01
  done
  [[ -n "$setup" ]] || { echo "the set-up step did not end" >&2; cat "$1/err" >&2; exit 1; }
  setup_ms=$(( $(ms_of_log_line "$setup") - t0 ))
}

times=()
setups=()
for i in $(seq "$runs"); do
  start_app "$work/run$i"
  times+=("$last_ms")
  setups+=("$setup_ms")
  [[ "$i" -lt "$runs" ]] && cleanup_app
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "start to main page loaded (ms), $runs runs: ${times[*]}  median ${sorted[$((runs / 2))]}"
sorted=($(printf '%s\n' "${setups[@]}" | sort -n))
echo "start to set-up step done (ms), $runs runs: ${setups[*]}  median ${sorted[$((runs / 2))]}"

ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
children() { local c; for c in $(pgrep -P "$1" 2>/dev/null || true); do echo "$c"; children "$c"; done; }
if [[ "$main_window" == hidden ]]; then
  wid="$(xdotool search --sync --onlyvisible --pid "$pid" --name '^Voxtrell$' | head -1)"
  wmctrl -i -c "$wid"  # a close request only hides the window
  for _ in $(seq 100); do xdotool search --onlyvisible --pid "$pid" --name '^Voxtrell$' >/dev/null || break; sleep 0.05; done
fi
sleep "$settle"  # let the pages settle
declare -A before
procs=("$pid" $(children "$pid"))
for p in "${procs[@]}"; do before[$p]=$(ticks "$p"); done
sleep "$idle"
hz=$(getconf CLK_TCK)
printf '%-22s %8s %14s\n' process "RSS MiB" "CPU ms idle"
for p in "${procs[@]}"; do
  name="$(cat "/proc/$p/comm" 2>/dev/null || echo gone)"
  used=$(( ($(ticks "$p") - ${before[$p]:-0}) * 1000 / hz ))
  printf '%-22s %8.1f %14d\n' "$name($p)" "$(echo "$(rss_kb "$p") / 1024" | bc -l)" "$used"
done
echo "(idle window ${idle} s after ${settle} s to settle, main window $main_window)"
