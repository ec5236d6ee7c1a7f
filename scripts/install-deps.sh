#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Safe to run again: packages already present are skipped.
set -euo pipefail
packages=(cmake make g++ clang libclang-rt-14-dev pkg-config zlib1g-dev
          libgtest-dev libbenchmark-dev python3 python3-numpy python3-pytest
          valgrind binutils libc++-dev libc++abi-dev
          python3-venv python3-setuptools python3-pip python3-wheel
          python3-dask python3-distributed  # quarn.distributed and its tests
          ccache                            # one compile of what stages share
          mypy flake8)                      # the Python package's checks
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi
