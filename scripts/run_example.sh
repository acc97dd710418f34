#!/usr/bin/env bash
# The main job: builds (scripts/build.sh) and prints the DC operating point of a buck
# converter cell built from Python.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
.venv/bin/python examples/buck_dc_operating_point.py
