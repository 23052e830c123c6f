#!/usr/bin/env bash
# Usage: scripts/run.sh [application args...]
# Installs what is missing, builds the application and starts it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh
. scripts/trees.sh
scripts/build.sh "$RUN_TREE" "${RUN_TREE_ARGS[@]}"

app=$RUN_TREE/bin/corvantel-vault
if [[ ! -x "$app" ]]; then
  echo "the build did not produce $app" >&2
  exit 1
fi
exec "$app" "$@"
