#!/usr/bin/env bash
# Configures and builds one preset (default: release) quietly; prints the compiler's output on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake --preset "$preset" && cmake --build --preset "$preset"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "build: the $preset build failed" >&2
  exit 1
fi
