#!/usr/bin/env bash
# Usage: bench/run.sh [benchmark args...], e.g. --benchmark_filter=Parse
# Builds optimised and runs every bench_* program in build/bench with the given args.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_BENCH=ON

mapfile -t benches < <(find build/bench -name CMakeFiles -prune -o -type f -name 'bench_*' -perm -u+x -print 2>/dev/null | sort)
if ((${#benches[@]} == 0)); then
  echo "No benchmarks are built yet."
  exit 0
fi

status=0
for bench in "${benches[@]}"; do
  echo "== ${bench#build/}"
  "$bench" "$@" || status=$?
done
exit "$status"
