#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing that is already there.
# Debian packages go system-wide; Python packages go into the repository's .venv.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(libeigen3-dev libsuitesparse-dev libyaml-cpp-dev libyaml-dev libgtest-dev cmake g++)
missing=()
for pkg in "${debian_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    # cmake and g++ may come from elsewhere than Debian (pip, a toolchain image)
    if [[ "$pkg" == cmake || "$pkg" == g++ ]] && command -v "$pkg" >/dev/null 2>&1; then
      continue
    fi
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

PYTHON=${PYTHON:-python3}
if [[ ! -x .venv/bin/python ]]; then
  "$PYTHON" -m venv --system-site-packages .venv
fi
# pip answers quickly when every requirement is already satisfied
.venv/bin/python -m pip install -q --disable-pip-version-check \
  "pybind11>=3" "scikit-build-core>=0.10" "numpy" "pytest" "cmake>=3.24" "ninja"
