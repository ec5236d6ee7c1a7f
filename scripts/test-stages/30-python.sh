#!/usr/bin/env bash
# The Python package's tests, against the library the release stage built.
set -euo pipefail
QUARN_ROOT=${QUARN_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
export QUARN_LIBRARY=$QUARN_ROOT/build/release/libquarn.so
if [ ! -f "$QUARN_LIBRARY" ]; then
  echo "missing $QUARN_LIBRARY: the release stage builds it" >&2
  exit 1
fi
cd "$QUARN_ROOT/python"
# Static checks, with Debian's tools (scripts/install-deps.sh): mypy for the
# package's types (settings in pyproject.toml: every function annotated),
# flake8 for pyflakes' findings and the style (.flake8) of the package, its
# tests and the Python benchmarks.  Their caches stay out of the tree.  They
# run on the second core while pytest runs; their output follows pytest's.
lint_log=$(mktemp)
trap 'rm -f "$lint_log"' EXIT
{
  mypy --cache-dir "$QUARN_ROOT/build/mypy-cache" --config-file pyproject.toml &&
    PYTHONDONTWRITEBYTECODE=1 flake8 quarn tests "$QUARN_ROOT"/bench/*.py
} >"$lint_log" 2>&1 &
lint=$!
# Debian's interpreter, which has python3-numpy and python3-pytest; the first
# python3 on PATH may be another one.  Any non-zero pytest exit fails the
# stage, including 5 (no tests collected).
tests_rc=0
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -rs tests || tests_rc=$?
lint_rc=0
wait "$lint" || lint_rc=$?
cat "$lint_log"
if [ "$tests_rc" -ne 0 ] || [ "$lint_rc" -ne 0 ]; then
  exit 1
fi
echo "mypy (python/quarn) and flake8 (python/quarn, python/tests, bench/*.py): no finding"
