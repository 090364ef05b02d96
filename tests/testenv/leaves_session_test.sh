#!/usr/bin/env bash
# The test desktop takes nothing from the session of the user who starts it: started from a
# session with a notification daemon and a portal on offer (activation files in the user's data
# folder and in XDG_DATA_DIRS), a sound-server configuration of the user's, a Wayland display,
# an input method, a proxy and a desktop of its own, it starts no service on demand, its sound
# server reads none of the user's configuration, and none of those variables reaches the tests.
# Usage: leaves_session_test.sh <source folder>. Exits 77 (skipped) without the desktop's parts.
set -uo pipefail
src="$1"
for tool in Xvfb openbox dbus-daemon dbus-send pulseaudio pactl parec pacat xprop; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done
user="$(mktemp -d /tmp/voxtrell-user.XXXXXX)"
export TESTENV_DIR="$user/testenv"
mkdir -p "$TESTENV_DIR"
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# the user's side: activation files that would start a "service" which leaves a mark
offer() {  # offer <services folder> <bus name>
  mkdir -p "$1"
  printf '[D-BUS Service]\nName=%s\nExec=/usr/bin/touch %s\n' "$2" "$user/started-$2" >"$1/$2.service"
}
offer "$user/data/dbus-1/services" org.freedesktop.Notifications
offer "$user/data/dbus-1/services" org.kde.StatusNotifierWatcher
offer "$user/desktop-data/dbus-1/services" org.freedesktop.portal.Desktop
mkdir -p "$user/home/.config/pulse"
echo "default-sample-rate = 32000" >"$user/home/.config/pulse/daemon.conf"
echo "default-server = unix:$user/users-own-sound-server" >"$user/home/.config/pulse/client.conf"

# what the user's desktop session has set
declare -A session=(
  [HOME]="$user/home"
  [XDG_CONFIG_HOME]="$user/home/.config"
  [XDG_DATA_HOME]="$user/data"
  [XDG_DATA_DIRS]="$user/desktop-data:/usr/share"
  [XDG_CURRENT_DESKTOP]=GNOME
  [XDG_SESSION_TYPE]=wayland
  [WAYLAND_DISPLAY]=wayland-0
  [DBUS_SESSION_BUS_ADDRESS]="unix:path=$user/users-own-bus"
  [GTK_THEME]=Adwaita:dark
  [GTK_IM_MODULE]=ibus
  [XMODIFIERS]=@im=ibus
  [GDK_SCALE]=2
  [PULSE_SOURCE]=users_microphone
  [PULSE_CLIENTCONFIG]="$user/home/.config/pulse/client.conf"
  [http_proxy]=http://127.0.0.1:9
  [https_proxy]=http://127.0.0.1:9
  [no_proxy]=localhost
)
for v in "${!session[@]}"; do export "$v=${session[$v]}"; done

# shellcheck source=/dev/null
source "$src/scripts/testenv/env.sh"
trap 'testenv_stop; rm -rf "$user"' EXIT
testenv_start >/dev/null || { echo "FAILED: the test desktop did not start" >&2; exit 1; }

# the bus offers nothing to start, and asking for the user's services starts none
names=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.ListActivatableNames | grep -o 'string "[^"]*"')
[[ "$names" == 'string "org.freedesktop.DBus"' ]] || fail "the bus can start: $names"
for name in org.freedesktop.Notifications org.kde.StatusNotifierWatcher org.freedesktop.portal.Desktop; do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.StartServiceByName "string:$name" uint32:0 >/dev/null 2>&1; then
    fail "the bus started $name"
  fi
  [[ ! -e "$user/started-$name" ]] || fail "$name was started"
done

# the sound server and its clients read nothing of the user's: the server runs at its own rate
rate_line=$(LC_ALL=C pactl info | sed -n 's/^Default Sample Specification: //p')
[[ -n "$rate_line" && "$rate_line" != *32000Hz* ]] || fail "the sound server runs with the user's daemon.conf: '$rate_line'"

# none of the session's variables reaches the tests; the folders are the test desktop's own
for v in XDG_CURRENT_DESKTOP XDG_SESSION_TYPE WAYLAND_DISPLAY GTK_THEME GTK_IM_MODULE XMODIFIERS GDK_SCALE \
  PULSE_SOURCE PULSE_CLIENTCONFIG http_proxy https_proxy no_proxy; do
  [[ -z "${!v+set}" ]] || fail "$v is still set: ${!v}"
done
for v in HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS PULSE_SERVER; do
  [[ "${!v:-}" == *"$TESTENV_DIR/"* ]] || fail "$v is not the test desktop's: ${!v:-}"
done
[[ "$XDG_DATA_DIRS" != *"$user/desktop-data"* ]] || fail "XDG_DATA_DIRS is the user's: $XDG_DATA_DIRS"

((failures == 0)) && echo "the test desktop takes nothing from the session"
exit $((failures > 0))
