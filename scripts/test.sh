#!/usr/bin/env bash
# Usage: scripts/test.sh [build-dir] [extra cmake args...]
# Installs what is missing, builds the tests and benchmarks, runs every test.
# QUILLMAR_CTEST_ARGS adds ctest arguments (e.g. "-LE e2e"). Prints how long the
# build and the tests took.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

. scripts/trees.sh
build_dir=${1:-$TEST_TREE}
if (($# > 0)); then shift; fi
jobs=${QUILLMAR_JOBS:-$(nproc)}
read -r -a ctest_args <<<"${QUILLMAR_CTEST_ARGS:-}"

scripts/install-deps.sh
# Benchmarks are built so they keep compiling, but not run here.
start=$SECONDS
scripts/build.sh "$build_dir" "${TEST_TREE_ARGS[@]}" "$@"
took=$((SECONDS - start))
printf '=== %s: build took %dm%02ds\n' "$build_dir" $((took / 60)) $((took % 60))
start=$SECONDS
status=0
# The window tests share a few "windows" slots, at most 6 and at least 3 (the
# three-device test holds three; with fewer it is never run), whatever the cores.
windows=$((jobs < 6 ? jobs : 6))
windows=$((windows < 3 ? 3 : windows))
slots=$(realpath "$build_dir")/window-slots.json
printf '{"version":{"major":1,"minor":0},"local":[{"windows":[{"id":"0","slots":%d}]}]}\n' \
  "$windows" >"$slots"
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$jobs" \
  --resource-spec-file "$slots" "${ctest_args[@]}" || status=$?
took=$((SECONDS - start))
printf '=== %s: tests took %dm%02ds\n' "$build_dir" $((took / 60)) $((took % 60))
exit "$status"
