#!/usr/bin/env bash
# Usage: scripts/build.sh [build-dir] [extra cmake args...]
# Configures with Ninja (RelWithDebInfo unless overridden) and builds. A relative
# build-dir is taken from the repository root. QUILLMAR_JOBS sets the parallelism.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

build_dir=${1:-build}
if (($# > 0)); then shift; fi
jobs=${QUILLMAR_JOBS:-$(nproc)}

# Extra args come last so they override the defaults.
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build_dir" --parallel "$jobs"
