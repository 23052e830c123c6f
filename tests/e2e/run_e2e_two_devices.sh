#!/bin/sh
# Runs an end-to-end test that drives two (or three) application instances ("devices")
# on one private X display (Xvfb). The test script itself gives each device
# its own home directory, D-Bus session, unlocked Secret Service and
# WebKitWebDriver, inside the scratch folder named by QUILLMAR_E2E_TMP, so
# nothing of the user's desktop is touched.
#   run_e2e_two_devices.sh <python> <e2e.py> <application> <output directory>
set -eu

python=$1
shift
. "$(dirname "$0")/scratch_dir.sh"
chmod 700 "$dir"
export QUILLMAR_E2E_TMP="$dir"
# The script starts each device's session bus itself; none is inherited.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS QUILLMAR_CLOUD_DRIVE_DIR
# No accessibility bus inside the throwaway sessions.
export NO_AT_BRIDGE=1 GTK_A11Y=none
# The tests find the application's processes through /proc/<pid>/exe and environ,
# which an undumpable process keeps from other processes of the user.
export QUILLMAR_TEST_KEEP_DUMPABLE=1

# The runner's own home is a throwaway too; each device gets another.
export HOME="$dir/runner-home"
mkdir -m 700 "$HOME"
# Wide enough for both windows side by side.
xvfb-run -a -s "-screen 0 2800x1000x24 -nolisten tcp" "$python" "$@" </dev/null
