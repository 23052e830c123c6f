#!/usr/bin/env bash
# Usage: scripts/crash-rounds.sh [rounds] [build-dir]
# Kills real vault saves with SIGKILL many more times than CI does (1,000 by
# default) and prints the figures: kills inside a save, rounds with progress,
# generations saved. After every kill the target and its ".previous" copy must
# open with the password and decrypt to one whole generation each.
# The build dir must be configured with -DBUILD_TESTING=ON (scripts/test.sh
# does that); only the storage tests are built here.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

rounds=${1:-1000}
build_dir=${2:-build}
jobs=${QUILLMAR_JOBS:-$(nproc)}

if [[ ! -f "$build_dir/build.ninja" ]]; then
  echo "crash-rounds: $build_dir is not configured; run scripts/test.sh $build_dir first" >&2
  exit 1
fi
cmake --build "$build_dir" --parallel "$jobs" --target test_storage

start=$(date +%s)
status=0
output=$(QUILLMAR_CRASH_ROUNDS=$rounds "$build_dir/tests/storage/test_storage" \
  --gtest_filter='DurableCrash.*' 2>&1) || status=$?
if ((status != 0)); then
  printf '%s\n' "$output" | tail -n 40
fi
printf '%s\n' "$output" | grep '^durable crash:' || true
echo "crash-rounds: $(($(date +%s) - start)) s, exit status $status"
exit "$status"
