#!/usr/bin/env bash
# Usage: bench/window_goals.sh [rows] [rounds]   (QUILLMAR_BENCH_BUILD picks the build directory)
# Times, in the real window (a build with the test hooks, under Xvfb), what a user of a large
# vault does: the import of <rows> Chrome CSV rows (100,000 by default), saving one edited record,
# search keystrokes, lock and unlock beside Argon2id alone (bench/window_goals.py), in one private
# display, D-Bus session and home. Prints the figures as one JSON object.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

rows=${1:-100000}
rounds=${2:-3}
build=${QUILLMAR_BENCH_BUILD:-build-bench}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_TEST_HOOKS=ON \
  -DQUILLMAR_BENCH=ON >/dev/null
cmake --build "$build" --parallel "${QUILLMAR_JOBS:-$(nproc)}" \
  --target corvantel-vault window_vault_tool >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
QUILLMAR_WEBDRIVER=$(command -v WebKitWebDriver) sh tests/e2e/run_e2e.sh python3 bench/window_goals.py \
  "$build/bin/corvantel-vault" "$work" "$build/bench/window_vault_tool" "$rows" "$rounds" >"$work/out"
grep '^{' "$work/out" | tail -n 1
