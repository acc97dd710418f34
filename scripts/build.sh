#!/usr/bin/env bash
# Installs what is missing and builds everything once in build/: the engine, the Python
# package (installed into .venv), the C++ tests, the benchmarks and the examples.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
# The wheel is built in the same tree as the tests, so every source compiles once.
.venv/bin/python -m pip install -q --no-build-isolation --disable-pip-version-check \
  -Cbuild-dir=build \
  -Ccmake.define.TARVEX_BUILD_TESTS=ON \
  -Ccmake.define.TARVEX_BUILD_BENCHMARKS=ON \
  .
