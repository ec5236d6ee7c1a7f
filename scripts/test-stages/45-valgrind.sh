#!/usr/bin/env bash
# valgrind memcheck on a short run of the interface and resource tests: no
# invalid access, no use of uninitialised memory, no leak.  Reuses the
# Release build of the first stage.
set -euo pipefail
cd "$QUARN_ROOT"
build=${QUARN_RELEASE_BUILD_DIR:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$QUARN_JOBS" --target quarn_api_tests
valgrind --quiet --error-exitcode=1 --leak-check=full \
         --show-leak-kinds=definite,indirect,possible \
         --errors-for-leak-kinds=definite,indirect,possible \
         "$build/tests/quarn_api_tests" \
         --gtest_filter='CInterface.*:Resources.*:OutOfMemory.*'
