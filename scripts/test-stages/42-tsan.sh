#!/usr/bin/env bash
# ThreadSanitizer on the tests where many threads share one decoder; any
# data race in the library fails the stage.  Only the library and those
# tests (quarn_thread_tests, preset tsan) are built.
set -euo pipefail
cd "$QUARN_ROOT"
build=${QUARN_TSAN_BUILD_DIR:-build/tsan}
cmake --preset tsan -B "$build" >/dev/null
cmake --build "$build" -j"$QUARN_JOBS" --target quarn_thread_tests
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
"$build/tests/quarn_thread_tests" --gtest_filter='SharedDecoders.*:ConcurrentExtended.*'
