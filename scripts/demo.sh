#!/usr/bin/env bash
# The first minute with quarn: installs what the build needs, builds the
# library, the command-line decoder and its sample, then decodes the sample
# three ways -- without a language model, with one, and with a hotword too --
# and shows the best transcriptions on one screen.
#
# QUARN_BUILD_DIR picks the build directory (default build/release, the one
# the test command also uses, so a tested tree is not built twice).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

build=${QUARN_BUILD_DIR:-build/release}
log="$build/demo-build.log"
mkdir -p "$build"
echo "building the library, quarn-decode and the sample in $build (log: $log)..."
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$build" -j"$(nproc)" --target quarn-decode quarn_sample; } >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "demo: the build failed; the whole log is in $log" >&2
  exit 1
fi

tool=$(cd "$build/tools" && pwd)/quarn-decode
sample="$build/tools/sample"
cd "$sample"

# Prints a note and the command as a user would type it, then runs it and
# shows its transcriptions, every word that differs from what was said in
# [brackets].
show() {
  local note=$1 args=$2
  printf '\n# %s\n$ quarn-decode %s\n' "$note" "$args"
  eval "\"\$tool\" $args" | awk -v refs=references.txt '{
      getline said < refs
      n = split(said, want, " ")
      m = split($0, got, " ")
      line = ""
      for (i = 1; i <= m; i++) {
        word = (i > n || got[i] != want[i]) ? "[" got[i] "]" : got[i]
        line = line (i > 1 ? " " : "") word
      }
      print "  " line
    }'
}

matrices=(utt*.npy)
echo
echo "quarn decodes ${#matrices[@]} sample utterances (in $sample) three ways;"
echo "[brackets] mark words that differ from what was said."
show "1. No language model: the acoustically best path" \
     "-q --labels labels.txt utt*.npy"
show "2. The sample language model fixes the misspelt words it knows" \
     "-q --labels labels.txt utt*.npy --lm sample.arpa"
show "3. A hotword fixes the rare name the model does not know" \
     "-q --labels labels.txt utt*.npy --lm sample.arpa --hotword okafor"
