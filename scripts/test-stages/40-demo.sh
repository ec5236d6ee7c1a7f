#!/usr/bin/env bash
# The README's first command, on the tree the release stage built: it must
# run, and its three blocks must show what it promises -- errors without the
# language model, all fixed with the model and the hotword.
set -euo pipefail
QUARN_ROOT=${QUARN_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$QUARN_ROOT"
out=$(QUARN_BUILD_DIR=build/release bash scripts/demo.sh)
echo "$out"
block() {  # the transcriptions of block $1
  echo "$out" | awk -v n="$1" '/^# [0-9]\./ { b = $2 + 0; next } b == n && /^  / { print }'
}
count=$(wc -l < build/release/tools/sample/manifest.txt)
for n in 1 2 3; do
  if [ "$(block "$n" | wc -l)" -ne "$count" ]; then
    echo "demo block $n does not show $count transcriptions" >&2
    exit 1
  fi
done
# The block is taken whole first: `grep -q` stops at its first match, and
# under pipefail a broken pipe would fail the check.
if ! grep -q '\[' <<<"$(block 1)"; then
  echo "demo: without a language model nothing is wrong; the sample shows no fix" >&2
  exit 1
fi
wrong() { block "$1" | grep -o '\[' | wc -l; }
if [ "$(wrong 2)" -ge "$(wrong 1)" ] || [ "$(wrong 2)" -eq 0 ]; then
  echo "demo: the language model should fix some words and leave the rare one" >&2
  exit 1
fi
if [ "$(wrong 3)" -ne 0 ]; then
  echo "demo: the language model and the hotword leave words wrong" >&2
  exit 1
fi
echo "demo output as promised"
