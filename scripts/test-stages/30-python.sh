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
# Debian's interpreter, which has python3-numpy and python3-pytest; the first
# python3 on PATH may be another one.  Any non-zero pytest exit fails the
# stage, including 5 (no tests collected).
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -rs tests
