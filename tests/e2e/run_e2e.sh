#!/bin/sh
# Runs the end-to-end test of the desktop application: a private X display
# (Xvfb), a private D-Bus session with a fresh unlocked Secret Service, and a
# throwaway home directory, so nothing of the user's desktop is touched.
#   run_e2e.sh <python> <e2e.py> <application> <output directory>
set -eu

python=$1
shift
. "$(dirname "$0")/scratch_dir.sh"
mkdir -m 700 "$dir/home" "$dir/run"
export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_DATA_HOME="$dir/home/.local/share" \
  XDG_CONFIG_HOME="$dir/home/.config" XDG_CACHE_HOME="$dir/home/.cache"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# No accessibility bus inside the throwaway session.
export NO_AT_BRIDGE=1 GTK_A11Y=none
# The tests find the application's processes through /proc/<pid>/exe and environ,
# which an undumpable process keeps from other processes of the user.
export QUILLMAR_TEST_KEEP_DUMPABLE=1

# See tests/keyring/run_in_keyring_session.sh for why the bus name is awaited.
xvfb-run -a -s "-screen 0 1400x900x24 -nolisten tcp" \
  dbus-run-session -- sh -c '
    printf quillmar-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null &&
    gdbus wait --session --timeout 10 org.freedesktop.secrets &&
    exec "$@"' sh "$python" "$@" </dev/null
