#!/usr/bin/env bash
# Usage: scripts/lint-ui.sh
# Lints the web page (ESLint with the rules of hooks) and checks its formatting (Prettier).
# The page's npm packages are installed into ui/node_modules first when they are missing or
# older than the lock file.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/../ui"

if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npm run --silent lint
npm run --silent format:check
