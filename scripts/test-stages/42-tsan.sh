#!/usr/bin/env bash
# ThreadSanitizer on the tests where many threads share one decoder; any
# data race in the library fails the stage.  Only the library and the
# interface test binary are built.
set -euo pipefail
cd "$QUARN_ROOT"
build=${QUARN_TSAN_BUILD_DIR:-build/tsan}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_WERROR=ON \
      -DQUARN_SANITIZE=thread -DQUARN_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$QUARN_JOBS" --target quarn_api_tests
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
"$build/tests/quarn_api_tests" --gtest_filter='SharedDecoders.*:ConcurrentExtended.*'
