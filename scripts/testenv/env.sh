# Test desktop: Xvfb + openbox + a private D-Bus session bus + PulseAudio with virtual devices.
# Source this file, then call testenv_start; testenv_stop ends what it started, by PID.
# The test desktop takes nothing from the session of the user who runs it (see
# _testenv_leave_session), so the tests see the same desktop on theirs as on a bare machine.
TESTENV_DIR="${TESTENV_DIR:-$(mktemp -d /tmp/voxtrell-testenv.XXXXXX)}"
TESTENV_PIDS=()
_testenv_here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# Drops every variable through which the user's desktop session would reach the tests (their
# display, bus, sound server, input method, toolkit settings, proxies, desktop name) and gives
# the test desktop a home folder of its own: GTK's settings.ini, dconf, fontconfig, PulseAudio's
# client.conf and daemon.conf, openbox's rc.xml and the user's D-Bus activation files are all
# read from the home and XDG folders, which now hold nothing.
_testenv_leave_session() {
  local dir="$1" v
  for v in $(compgen -e); do
    case "$v" in
      DISPLAY | XAUTHORITY | WAYLAND_* | SESSION_MANAGER | DESKTOP_SESSION | XDG_* | DBUS_SESSION_BUS_* | \
        DBUS_STARTER_* | GNOME_* | KDE_* | MATE_* | XFCE_* | GTK* | GDK_* | GIO_* | GSETTINGS_* | \
        NO_AT_BRIDGE | AT_SPI_* | XMODIFIERS | *_IM_MODULE | IBUS_* | PULSE_* | PIPEWIRE_* | WEBKIT_* | \
        *_proxy | *_PROXY)
        unset "$v" ;;
    esac
  done
  local home="$dir/home"
  mkdir -p "$home/.config" "$home/.local/share" "$home/.local/state" "$home/.cache"
  export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_STATE_HOME="$home/.local/state" XDG_CACHE_HOME="$home/.cache" \
    XDG_DATA_DIRS=/usr/local/share:/usr/share XDG_CONFIG_DIRS=/etc/xdg
  # no accessibility bus; files through GIO's own local code, not a gvfs daemon
  export NO_AT_BRIDGE=1 GIO_USE_VFS=local GIO_USE_VOLUME_MONITOR=unix
  export npm_config_update_notifier=false
}

testenv_start() {
  local dir="$TESTENV_DIR"
  _testenv_leave_session "$dir"
  mkdir -p "$dir/run"; chmod 700 "$dir/run"
  export XDG_RUNTIME_DIR="$dir/run"
  # A sanitizer build's findings, also those of programs a test starts, land in files that
  # testenv_sanitizer_reports reads: a child's report fails the run even where the test does not
  # look at its exit code or standard error. Leaks are not looked for: GTK and WebKit keep
  # much of their memory to the end on purpose.
  mkdir -p "$dir/sanitizer"
  export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:log_exe_name=1:log_path=$dir/sanitizer/asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_exe_name=1:log_path=$dir/sanitizer/ubsan:suppressions=$_testenv_here/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  # X server on a free display number
  local fifo="$dir/xfd"; mkfifo "$fifo"
  Xvfb -displayfd 7 -screen 0 1920x1080x24 -nolisten tcp -noreset +extension RANDR 7>"$fifo" >"$dir/xvfb.log" 2>&1 &
  TESTENV_PIDS+=($!)
  local num; read -r -t 15 num < "$fifo" || { echo "testenv: Xvfb did not start" >&2; return 1; }
  rm -f "$fifo"
  export DISPLAY=":$num"
  # private session bus, of a configuration with no service folder: nothing is started on demand
  local addr_file="$dir/dbus.addr"
  dbus-daemon --config-file="$_testenv_here/session-bus.conf" --nofork --nopidfile --address="unix:path=$dir/run/bus" \
    --print-address=9 9>"$addr_file" >"$dir/dbus.log" 2>&1 &
  TESTENV_PIDS+=($!)
  for _ in $(seq 400); do [[ -s "$addr_file" ]] && break; sleep 0.05; done
  [[ -s "$addr_file" ]] || { echo "testenv: dbus-daemon did not start" >&2; cat "$dir/dbus.log" >&2; return 1; }
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/run/bus"
  # window manager
  openbox --sm-disable >"$dir/openbox.log" 2>&1 &
  TESTENV_PIDS+=($!)
  # sound server
  export PULSE_RUNTIME_PATH="$dir/run/pulse" PULSE_STATE_PATH="$dir/pulse-state"
  export PULSE_SERVER="unix:$dir/run/pulse/native" PULSE_COOKIE="$dir/pulse-cookie"
  mkdir -p "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH"; chmod 700 "$PULSE_RUNTIME_PATH"
  pulseaudio -n -F "$_testenv_here/pulse-test.pa" --daemonize=no --exit-idle-time=-1 --realtime=no \
    --high-priority=no --disallow-exit --log-target=file:"$dir/pulseaudio.log" --log-level=notice &
  TESTENV_PIDS+=($!)
  export TESTENV_PULSE_PID=$!
  local ok=0
  for _ in $(seq 200); do pactl info >/dev/null 2>&1 && { ok=1; break; }; sleep 0.05; done
  ((ok)) || { echo "testenv: pulseaudio did not answer" >&2; cat "$dir/pulseaudio.log" >&2; return 1; }
  # keep the null sinks rendering continuously (an idle one renders in bursts)
  pacat --playback --device=feed_a --raw --format=s16le --rate=48000 --channels=2 --latency-msec=40 /dev/zero >/dev/null 2>&1 &
  TESTENV_PIDS+=($!)
  pacat --playback --device=feed_b --raw --format=float32le --rate=44100 --channels=1 --latency-msec=40 /dev/zero >/dev/null 2>&1 &
  TESTENV_PIDS+=($!)
  pacat --playback --device=feed_c --raw --format=s16le --rate=22050 --channels=2 --latency-msec=40 /dev/zero >/dev/null 2>&1 &
  TESTENV_PIDS+=($!)
  # ready when every microphone delivers samples
  for src in mic_a mic_b mic_c; do
    local got
    got=$( { timeout 10 parec --device="$src" --raw --latency-msec=20 2>/dev/null || true; } | head -c 4096 | wc -c)
    [[ "$got" == 4096 ]] || { echo "testenv: source $src delivers no audio" >&2; return 1; }
  done
  # the window manager is up once it has put its check window on the root
  ok=0
  for _ in $(seq 400); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && { ok=1; break; }; sleep 0.05; done
  ((ok)) || { echo "testenv: openbox did not start" >&2; cat "$dir/openbox.log" >&2; return 1; }
  echo "testenv: DISPLAY=$DISPLAY bus=$DBUS_SESSION_BUS_ADDRESS pulse=$PULSE_SERVER"
}

# Prints every sanitizer report written since testenv_start; fails when there is one.
testenv_sanitizer_reports() {
  local f none=1
  for f in "$TESTENV_DIR"/sanitizer/*; do
    [[ -e "$f" ]] || continue
    echo "testenv: sanitizer report $f:" >&2
    cat "$f" >&2
    none=0
  done
  ((none))
}

testenv_stop() {
  local p
  for ((i=${#TESTENV_PIDS[@]}-1; i>=0; i--)); do
    p=${TESTENV_PIDS[i]}
    kill "$p" 2>/dev/null || true
  done
  for p in "${TESTENV_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$p" 2>/dev/null || true
  done
  TESTENV_PIDS=()
}
