#!/usr/bin/env bash
# Usage: scripts/build.sh [build-dir] [extra cmake args...]
# Configures with Ninja (RelWithDebInfo unless overridden) and builds. A relative
# build-dir is taken from the repository root. QUILLMAR_JOBS sets the parallelism.
# The Public Suffix List snapshot in ../shared/data (beside the repository root) is
# compiled when it is there; else the build takes Debian's list.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

build_dir=${1:-build}
if (($# > 0)); then shift; fi
jobs=${QUILLMAR_JOBS:-$(nproc)}

psl_args=()
if [[ -f "$root/../shared/data/public_suffix_list.dat" ]]; then
  psl_args=("-DQUILLMAR_PSL_FILE=$(cd "$root/../shared/data" && pwd)/public_suffix_list.dat")
fi

# Extra args come last so they override the defaults.
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${psl_args[@]}" "$@"
cmake --build "$build_dir" --parallel "$jobs"
