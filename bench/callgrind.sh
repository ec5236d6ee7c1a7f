#!/usr/bin/env bash
# The regression figure: instructions executed by one fixed decode (see
# bench/callgrind_workload.cc) under valgrind's callgrind.  Unlike a timing
# it does not depend on machine load; it changes only when the code, the
# compiler or the standard library does.
#
# Usage: bench/callgrind.sh [build-dir [workload arguments...]]
#   build-dir defaults to build-bench; workload arguments (see
#   callgrind_workload.cc) are for profiling other shapes, the regression
#   figure is the run without them.
# Prints "decode instructions: N" last.  Set QUARN_CALLGRIND_OUT to keep the
# callgrind output file for callgrind_annotate.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
shift || true
case "$build" in /*) ;; *) build=$root/$build ;; esac

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target callgrind_workload >/dev/null

out=${QUARN_CALLGRIND_OUT:-$(mktemp /tmp/quarn-callgrind.XXXXXX)}
# Only the decode call is instrumented; the model loads uninstrumented.
valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out" \
  "$build/bench/callgrind_workload" "$@" 2>"$out.log"
instructions=$(sed -n "s/^totals: *//p" "$out")
[ -n "$instructions" ] || { cat "$out.log" >&2; exit 1; }
if [ -z "${QUARN_CALLGRIND_OUT:-}" ]; then rm -f "$out"; fi
rm -f "$out.log"
echo "decode instructions: $instructions"
