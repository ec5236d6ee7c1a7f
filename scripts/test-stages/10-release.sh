#!/usr/bin/env bash
# The optimised build and the whole CTest suite.
set -euo pipefail
cd "$QUARN_ROOT"
# The benchmarks are built too (preset release), so that they keep compiling
# under -Werror.
cmake --preset release >/dev/null
cmake --build build/release -j"$QUARN_JOBS"
ctest --test-dir build/release --output-on-failure -j"$QUARN_JOBS"
# Skipped tests and why (large data missing: see QUARN_TEST_DATA).
grep -h "QUARN_TEST_DATA" build/release/Testing/Temporary/LastTest.log | sort -u || true
