#!/usr/bin/env bash
# Decode memory and time per frame against length, two builds alternating:
# the character workload at 10,000 and 100,000 frames (`rounds` rounds) and
# 1,000,000 frames (once), beams 16 and 64, with the Bible 3-gram model and
# 10 hotwords and without model or hotwords.
#
# Usage: bench/length_memory.sh OLD_BIN NEW_BIN [rounds]   (default 3)
# where each BIN is a build's bench/length_memory.
set -euo pipefail
old=$1
new=$2
rounds=${3:-3}
for frames in 10000 100000 1000000; do
  n=$rounds
  [ "$frames" -ge 1000000 ] && n=1
  for ((r = 0; r < n; ++r)); do
    for beam in 16 64; do
      for model in bible_3gram.arpa.gz none; do
        echo "old $("$old" "$frames" "$beam" "$model")"
        echo "new $("$new" "$frames" "$beam" "$model")"
      done
    done
  done
done
