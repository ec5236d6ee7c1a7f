#!/usr/bin/env bash
# Runs one GoogleTest program as $QUARN_JOBS shards at once (GoogleTest's own
# GTEST_TOTAL_SHARDS / GTEST_SHARD_INDEX: every test runs once, in exactly one
# shard), for single-threaded runs that would leave cores idle.  Prints each
# shard's output after it, in order; fails if any shard fails.
#   gtest-shards.sh [wrapper...] -- program [args...]
set -euo pipefail
wrapper=()
while [ "$1" != "--" ]; do wrapper+=("$1"); shift; done
shift
shards=${QUARN_JOBS:-2}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
pids=()
for ((i = 0; i < shards; i++)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
    "${wrapper[@]}" "$@" >"$scratch/$i.log" 2>&1 &
  pids+=($!)
done
rc=0
for ((i = 0; i < shards; i++)); do
  wait "${pids[$i]}" || rc=1
  echo "----- shard $i of $shards: $*"
  cat "$scratch/$i.log"
done
exit "$rc"
