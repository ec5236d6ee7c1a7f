#!/usr/bin/env bash
# Builds everything and runs every test: each stage in scripts/test-stages/,
# in name order.  One line per stage (name, passed/failed, seconds); a
# stage's output goes to build/stage-logs/<stage>.log, and the log of a
# failing stage is printed.  Stops at the first failure, exiting non-zero.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export QUARN_ROOT=$root
export QUARN_JOBS=${QUARN_JOBS:-$(nproc)}
# A compiler cache for every CMake build of the run (CMake reads these
# variables from the environment): the library's objects compiled by the
# release stage are reused where another build compiles them with the same
# flags (pip's build, the add_subdirectory consumer).  Kept in build/ccache,
# so a second run on the same tree is quick too.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CCACHE_DIR=${CCACHE_DIR:-$root/build/ccache}
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-2G}
fi
logs=$root/build/stage-logs
mkdir -p "$logs"
total_start=$(date +%s)

run_stage() {  # name command...
  local name=$1 log="$logs/$1.log" start rc
  shift
  start=$(date +%s)
  rc=0
  "$@" >"$log" 2>&1 || rc=$?
  local seconds=$(( $(date +%s) - start ))
  if [ "$rc" -eq 0 ]; then
    printf '%-20s passed %5d s\n' "$name" "$seconds"
    # Tests skipped for want of the large data, once per reason.
    grep -o "needs .*QUARN_TEST_DATA.*" "$log" | sort -u | sed 's/^/    skipped: /' || true
  else
    printf '%-20s FAILED %5d s  (log: %s)\n' "$name" "$seconds" "$log"
    echo "----- $log"
    cat "$log"
    echo "----- end of $log"
    exit 1
  fi
}

run_stage install-deps bash scripts/install-deps.sh
for stage in scripts/test-stages/*.sh; do
  run_stage "$(basename "$stage" .sh)" bash "$stage"
done
echo "all test stages passed in $(( $(date +%s) - total_start )) s"
# One closing count over every stage's test runners: CTest's "out of N"
# lines and pytest's "N passed" lines.
cat "$logs"/*.log | awk '
  /tests passed, [0-9]+ tests failed out of [0-9]+/ {
    for (i = 1; i <= NF; i++) if ($i == "of") total = $(i + 1)
    for (i = 1; i <= NF; i++) if ($i == "failed") failed = $(i - 2)
    p += total - failed; f += failed }
  /^[0-9]+ passed/ && / in [0-9.]+s/ { p += $1 }
  END { printf "tests: %d passed, %d failed\n", p, f }'

