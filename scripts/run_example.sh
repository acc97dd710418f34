#!/usr/bin/env bash
# The main job: builds (scripts/build.sh) and runs the example circuit.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build/examples/tarvex_example_circuit
