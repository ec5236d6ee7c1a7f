#!/usr/bin/env bash
# Every libFuzzer target for a bounded time (QUARN_FUZZ_SECONDS each), with
# AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer.  A crash,
# leak, timeout, memory blow-up or failed property fails the stage; the
# input that caused it is kept under the build directory.  Inputs found are
# collected in a scratch corpus there, never in the repository.  A fuzzer
# uses one core, so $QUARN_JOBS targets run at once, each for its full time.
# The targets are the QUARN_FUZZ_TARGETS list of fuzz/CMakeLists.txt (one
# name a line), so a new target is added there only.
set -euo pipefail
cd "$QUARN_ROOT"
build=${QUARN_FUZZ_BUILD_DIR:-build/fuzz}
seconds=${QUARN_FUZZ_SECONDS:-20}
mapfile -t targets < <(sed -n '/^set(QUARN_FUZZ_TARGETS/,/^)/s/^ *\(fuzz_[a-z0-9_]*\).*/\1/p' \
                         fuzz/CMakeLists.txt)
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no fuzz target found in fuzz/CMakeLists.txt" >&2
  exit 1
fi

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j"$QUARN_JOBS" --target quarn_fuzz

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/artifacts"
fuzz() {  # target: runs it, its output in $build/<target>.log
  local target=$1 corpus="$build/corpus/$1"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  # -timeout: no single input may take 10 s; -rss_limit_mb: nor blow up.
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2560 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$target-" \
      "$corpus" "fuzz/corpus/$target" >"$build/$target.log" 2>&1
}
report() {  # target exit-status: its line, or its log's end and failure
  local target=$1 log="$build/$1.log"
  if [ "$2" -ne 0 ]; then
    tail -n 80 "$log"
    echo "$target: finding, input kept in $build/artifacts/" >&2
    return 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "$target: ${seconds} s, ${runs:-?} inputs, no finding"
}
failed=0
for ((i = 0; i < ${#targets[@]}; i += QUARN_JOBS)); do
  batch=("${targets[@]:i:QUARN_JOBS}")
  pids=()
  for target in "${batch[@]}"; do
    fuzz "$target" &
    pids+=($!)
  done
  for j in "${!batch[@]}"; do
    rc=0
    wait "${pids[$j]}" || rc=$?
    report "${batch[$j]}" "$rc" || failed=1
  done
  [ "$failed" -eq 0 ] || exit 1
done
