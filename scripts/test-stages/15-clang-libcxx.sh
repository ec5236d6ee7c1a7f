#!/usr/bin/env bash
# The second toolchain: clang with libc++, and the portable path of every
# platform-specific piece of the engine (QUARN_PORTABLE).  GoogleTest is
# built from Debian's sources with the same standard library.  Only the two
# C++ test programs are built and run; the other stages cover the rest.
set -euo pipefail
cd "$QUARN_ROOT"
build=${QUARN_LIBCXX_BUILD_DIR:-build/clang-libcxx}
cmake --preset clang-libcxx -B "$build" >/dev/null
cmake --build "$build" -j"$QUARN_JOBS" --target quarn_unit_tests quarn_api_tests
for program in quarn_unit_tests quarn_api_tests; do
  # ldd's output is taken whole first: `grep -q` stops reading at its first
  # match, and under pipefail ldd's broken pipe would fail the check.
  libraries=$(ldd "$build/tests/$program")
  if ! grep -q 'libc++\.so' <<<"$libraries"; then
    echo "$program is not linked against libc++" >&2
    exit 1
  fi
  # Every test of the program, split over the cores.
  bash scripts/gtest-shards.sh -- "$build/tests/$program"
done
