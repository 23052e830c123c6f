#!/usr/bin/env bash
# Usage: scripts/test.sh [build-dir] [extra cmake args...]
# Installs what is missing, builds the tests and benchmarks, runs every test.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

build_dir=${1:-build}
if (($# > 0)); then shift; fi
jobs=${QUILLMAR_JOBS:-$(nproc)}

scripts/install-deps.sh
# Benchmarks are built so they keep compiling, but not run here.
scripts/build.sh "$build_dir" -DBUILD_TESTING=ON -DQUILLMAR_TEST_HOOKS=ON -DQUILLMAR_BENCH=ON "$@"
exec ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$jobs"
