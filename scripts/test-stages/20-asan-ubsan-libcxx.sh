#!/usr/bin/env bash
# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, any
# report aborting the test that raised it; built by the second toolchain,
# clang with libc++, and with the portable path of every platform-specific
# piece of the engine (QUARN_PORTABLE).  One build serves both checks: the
# sanitizers watch memory and undefined behaviour alike on either path, and
# the release build runs the platform paths.  GoogleTest is built from
# Debian's sources with the same standard library.
set -euo pipefail
cd "$QUARN_ROOT"
# Preset asan: -O1 keeps the instrumented build quick to compile and the
# stacks readable.  Everything the suite runs is built, and nothing else (no
# benchmarks).
build=${QUARN_ASAN_BUILD_DIR:-build/asan}
cmake --preset asan -B "$build" >/dev/null
cmake --build "$build" -j"$QUARN_JOBS"
for program in quarn_unit_tests quarn_api_tests; do
  # ldd's output is taken whole first: `grep -q` stops reading at its first
  # match, and under pipefail ldd's broken pipe would fail the check.
  libraries=$(ldd "$build/tests/$program")
  if ! grep -q 'libc++\.so' <<<"$libraries"; then
    echo "$program is not linked against libc++" >&2
    exit 1
  fi
done
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j"$QUARN_JOBS"
