#!/usr/bin/env bash
# The Python package as a user installs it (README, Install): into a fresh
# virtual environment that sees Debian's setuptools and numpy, offline, with
# pip building libquarn into the package; then the README's example, run
# from outside the repository with no variable pointing at the library.
set -euo pipefail
QUARN_ROOT=${QUARN_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$QUARN_ROOT"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
/usr/bin/python3 -m venv --system-site-packages "$scratch/venv"
# The release stage's warning flags: with the compiler cache test.sh sets up,
# pip's build of the library is then served the objects that stage compiled.
QUARN_CMAKE_ARGS="-DQUARN_WERROR=ON" \
CMAKE_BUILD_PARALLEL_LEVEL=${QUARN_JOBS:-2} "$scratch/venv/bin/pip" install \
    --quiet --no-build-isolation --no-index ./python
cp python/example.py "$scratch/example.py"
cd "$scratch"
out=$(env -u QUARN_LIBRARY -u LD_LIBRARY_PATH -u PYTHONPATH \
      "$scratch/venv/bin/python" example.py)
expected="caba [('caba', 0.0, 0.1)]"
if [ "$out" != "$expected" ]; then
  echo "example printed '$out', expected '$expected'" >&2
  exit 1
fi
env -u QUARN_LIBRARY -u LD_LIBRARY_PATH -u PYTHONPATH -u QUARN_LM \
    "$scratch/venv/bin/python" - <<'PY'
import os, sys, quarn
package = os.path.dirname(quarn.__file__)
assert package.startswith(sys.prefix + os.sep), f"{package} is not the installed copy"
assert quarn.load_library().path == os.path.join(package, "libquarn.so"), quarn.load_library().path
assert os.path.exists(os.path.join(package, "py.typed")), "py.typed not installed"
# Text to model to decode with the installed package alone: estimate_lm
# runs the quarn-lm installed beside the library.
assert quarn.estimate.find_tool() == os.path.join(package, "quarn-lm"), quarn.estimate.find_tool()
model = quarn.estimate_lm(["a b a", "b a b"], 2, "model.arpa", discount_fallback=True)
with quarn.Decoder(["", " ", "a", "b"], lm_path=model) as decoder:
    assert decoder.model_words() == ["a", "b"], decoder.model_words()
print(f"quarn {quarn.__version__} installed in {package} with its own library and quarn-lm")
PY
