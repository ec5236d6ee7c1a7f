#!/usr/bin/env bash
# valgrind memcheck on a short run of the interface and resource tests: no
# invalid access, no use of uninitialised memory, no leak.  Reuses the
# Release build of the first stage.  The resource test replaces operator
# new and delete with malloc and free to count blocks, which valgrind only
# partly redirects, so mismatched-free reports would be about the test
# itself; ASan checks the library's new/delete pairing.
set -euo pipefail
cd "$QUARN_ROOT"
build=${QUARN_RELEASE_BUILD_DIR:-build/release}
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j"$QUARN_JOBS" --target quarn_api_tests
valgrind --quiet --error-exitcode=1 --leak-check=full \
         --show-mismatched-frees=no \
         --show-leak-kinds=definite,indirect,possible \
         --errors-for-leak-kinds=definite,indirect,possible \
         "$build/tests/quarn_api_tests" \
         --gtest_filter='CInterface.*:Resources.*:OutOfMemory.*'
