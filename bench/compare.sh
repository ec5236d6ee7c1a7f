#!/usr/bin/env bash
# Compares this tree's library with the one of an older commit, both loaded
# into one process: first every result of 3,000 seeded decodes, bit for bit,
# then the decode time of the wav2vec2 emission at beams 16, 64 and 128,
# without and with the Bible 3-gram model, old and new alternating.
#
# Usage: bench/compare.sh [old-commit [rounds]]   (default b86d72a, 11)
# Builds into build-compare/ (Release); the old commit's sources are taken
# with `git archive`, so the work tree is not touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
old=${1:-b86d72a}
rounds=${2:-11}
out=$root/build-compare
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

rm -rf "$out/old-src"
mkdir -p "$out/old-src"
git -C "$root" archive "$old" | tar -x -C "$out/old-src"
cmake -S "$out/old-src" -B "$out/old" -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF \
  -DQUARN_BUILD_TOOLS=OFF "${launcher[@]}" >/dev/null
cmake --build "$out/old" -j2 --target quarn >/dev/null
cmake -S "$root" -B "$out/new" -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF \
  -DQUARN_BUILD_TOOLS=OFF -DQUARN_BUILD_BENCH=ON "${launcher[@]}" >/dev/null
cmake --build "$out/new" -j2 --target quarn compare_builds >/dev/null

"$out/new/bench/compare_builds" check "$out/old/libquarn.so" "$out/new/libquarn.so" 3000
"$out/new/bench/compare_builds" ratio "$out/old/libquarn.so" "$out/new/libquarn.so" "$rounds"
