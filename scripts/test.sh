#!/usr/bin/env bash
# Builds everything and runs every test: each stage in scripts/test-stages/,
# in name order.  Exits non-zero when any stage fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
export QUARN_ROOT=$root
export QUARN_JOBS=${QUARN_JOBS:-$(nproc)}
for stage in scripts/test-stages/*.sh; do
  echo "=== $(basename "$stage" .sh)"
  start=$(date +%s)
  bash "$stage"
  echo "=== $(basename "$stage" .sh) passed in $(( $(date +%s) - start )) s"
done
echo "all test stages passed"
