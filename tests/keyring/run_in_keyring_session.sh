#!/bin/sh
# Runs a program in its own D-Bus session with a fresh, unlocked Secret
# Service, so tests never touch the user's keyring and need no display,
# terminal or prompt.
set -eu

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -m 700 "$dir/data" "$dir/config" "$dir/cache" "$dir/run"
export XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
  XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/run"
unset DISPLAY WAYLAND_DISPLAY

# The password creates and unlocks a throwaway login keyring, which becomes
# the default collection; an empty one would leave no keyring at all. The
# daemon may answer before it owns its bus name, and a call in that gap would
# make the bus start a second daemon that outlives the session, so wait for
# the name. The daemon leaves when the session bus closes.
dbus-run-session -- sh -c '
  printf quillmar-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null &&
  gdbus wait --session --timeout 10 org.freedesktop.secrets &&
  exec "$@"' sh "$@" </dev/null
