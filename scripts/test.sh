#!/usr/bin/env bash
# Runs every test: builds (scripts/build.sh), then the C++ tests and the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
ctest --test-dir build --output-on-failure --parallel "$(nproc 2>/dev/null || echo 2)"
.venv/bin/python -m pytest -q tests/python
