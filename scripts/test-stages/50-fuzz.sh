#!/usr/bin/env bash
# Every libFuzzer target for a bounded time (QUARN_FUZZ_SECONDS each), with
# AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer.  A crash,
# leak, timeout, memory blow-up or failed property fails the stage; the
# input that caused it is kept under the build directory.  Inputs found are
# collected in a scratch corpus there, never in the repository.
set -euo pipefail
cd "$QUARN_ROOT"
build=${QUARN_FUZZ_BUILD_DIR:-build/fuzz}
seconds=${QUARN_FUZZ_SECONDS:-20}
targets=(fuzz_create fuzz_decode fuzz_prepare fuzz_lm_file fuzz_lm_words fuzz_lm_binary fuzz_stream fuzz_lm_estimate)

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_WERROR=ON \
      -DQUARN_SANITIZE=address,undefined -DQUARN_BUILD_FUZZ=ON \
      -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$QUARN_JOBS" --target quarn_fuzz

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  log="$build/$target.log"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  # -timeout: no single input may take 10 s; -rss_limit_mb: nor blow up.
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
       -rss_limit_mb=2560 -print_final_stats=1 \
       -artifact_prefix="$build/artifacts/$target-" \
       "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "$target: finding, input kept in $build/artifacts/" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "$target: ${seconds} s, ${runs:-?} inputs, no finding"
done
