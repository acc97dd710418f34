#!/usr/bin/env bash
# The main job: builds (scripts/build.sh), loads the buck converter netlist, runs its
# transient and prints a short summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
.venv/bin/python examples/buck_transient.py
