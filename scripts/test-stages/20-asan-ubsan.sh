#!/usr/bin/env bash
# The same suite built with AddressSanitizer and UndefinedBehaviorSanitizer;
# any report aborts the test that raised it.
set -euo pipefail
cd "$QUARN_ROOT"
# Preset asan: -O1 keeps the instrumented build quick to compile and the
# stacks readable.  Everything the suite runs is built, and nothing else (no
# benchmarks).
cmake --preset asan >/dev/null
cmake --build build/asan -j"$QUARN_JOBS"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --output-on-failure -j"$QUARN_JOBS"
