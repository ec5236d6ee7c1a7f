#!/usr/bin/env bash
# One command for the whole benchmark suite: configures and builds the
# benchmark programs (Release, in build-bench/), runs each benchmark several
# times and prints a markdown table of the medians, headed by the machine it
# ran on.  The machines are shared and noisy, so only medians are quoted.
#
# Usage: bench/run.sh [--quick] [extra Google Benchmark flags...]
#   QUARN_BENCH_REPS  repetitions per benchmark (default 5)
#   QUARN_BENCH_DIR   build directory (default build-bench)
#   --quick           3 repetitions, shortest measuring time
# The raw JSON stays in $QUARN_BENCH_DIR/bench-results/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUARN_BENCH_DIR:-$root/build-bench}
reps=${QUARN_BENCH_REPS:-5}
min_time=0.3
if [ "${1:-}" = "--quick" ]; then reps=3; min_time=0.05; shift; fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target decode_bench lm_engine_bench >&2

results=$build/bench-results
mkdir -p "$results"
common=(--benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true
        --benchmark_format=json)
echo "running decode_bench ($reps repetitions)..." >&2
# Repetitions run in random order across benchmarks, so a slow spell of the
# machine spreads over all of them instead of skewing one group (the ratio
# of hotwords to none compares benchmarks run minutes apart otherwise).
"$build/bench/decode_bench" "${common[@]}" --benchmark_min_time="$min_time" \
  --benchmark_enable_random_interleaving=true "$@" > "$results/decode.json"
echo "running lm_engine_bench ($reps repetitions)..." >&2
"$build/bench/lm_engine_bench" "${common[@]}" > "$results/lm_engine.json"

python3 "$root/bench/table.py" "$results/decode.json" "$results/lm_engine.json"
