#!/usr/bin/env bash
# Usage: scripts/run.sh [application args...]
# Installs what is missing, builds the application and starts it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh
# Without the test hooks (automation, plain-HTTP and overridden endpoints), said outright
# in case this build tree was configured for testing before.
scripts/build.sh build -DBUILD_TESTING=OFF -DQUILLMAR_TEST_HOOKS=OFF -DQUILLMAR_BENCH=OFF

app=build/bin/corvantel-vault
if [[ ! -x "$app" ]]; then
  echo "the build did not produce $app" >&2
  exit 1
fi
exec "$app" "$@"
