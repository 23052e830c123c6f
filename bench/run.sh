#!/usr/bin/env bash
# Usage: bench/run.sh [benchmark args...], e.g. --benchmark_filter=Parse
# Builds the test tree and runs every bench_* program in build/bench with the given args.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh
# The test tree (hooks on: the remote-unlock benchmark calls its service stand-in over loopback
# HTTP), configured exactly as scripts/test.sh configures it, so neither rebuilds for the other.
. scripts/trees.sh
scripts/build.sh "$TEST_TREE" "${TEST_TREE_ARGS[@]}"

mapfile -t benches < <(find build/bench -name CMakeFiles -prune -o -type f -name 'bench_*' -perm -u+x -print 2>/dev/null | sort)
if ((${#benches[@]} == 0)); then
  echo "No benchmarks are built yet."
  exit 0
fi

status=0
for bench in "${benches[@]}"; do
  echo "== ${bench#build/}"
  case $bench in
    # It writes the bridge token into the secure store: only in a throwaway keyring.
    */bench_native_host)
      QUILLMAR_NATIVE_HOST_BENCH=1 sh tests/keyring/run_in_keyring_session.sh "$bench" "$@" ||
        status=$?
      ;;
    */bench_remote_unlock)
      QUILLMAR_REMOTE_UNLOCK_BENCH=1 sh tests/keyring/run_in_keyring_session.sh "$bench" "$@" || status=$?
      ;;
    */bench_bridge_round_trip)
      QUILLMAR_BRIDGE_BENCH=1 sh tests/keyring/run_in_keyring_session.sh "$bench" "$@" ||
        status=$?
      ;;
    *) "$bench" "$@" || status=$? ;;
  esac
done
exit "$status"
