#!/usr/bin/env bash
# Builds everything with sanitizers and runs the tests against that build:
#   bash scripts/test_sanitized.sh          AddressSanitizer and UndefinedBehaviorSanitizer, in
#                                           build-asan/: the C++ and Python tests
#   bash scripts/test_sanitized.sh thread   ThreadSanitizer, in build-tsan/: the C++ tests and
#                                           the Python tests that run threads
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-address}
bash scripts/install_deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
case "$mode" in
  address)
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE=ON \
      -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
    cmake --build build-asan --parallel "$jobs"
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ctest --test-dir build-asan --output-on-failure --parallel "$jobs"
    # The interpreter is not instrumented: preload the runtime, and leave leak checks to the
    # C++ tests (CPython keeps objects alive until exit on purpose).
    ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \
      PYTHONPATH="$PWD/build-asan/python" .venv/bin/python -m pytest -q -p no:cacheprovider tests/python
    ;;
  thread)
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE=thread \
      -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
    cmake --build build-tsan --parallel "$jobs"
    # Any report fails the run.
    export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
    ctest --test-dir build-tsan --output-on-failure --parallel "$jobs"
    # The interpreter is not instrumented, so only the module's own accesses are checked; the
    # interpreter lock is a pthread mutex the runtime sees. Only the tests where threads meet
    # run here: the rest would be slow and prove nothing more.
    LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" PYTHONPATH="$PWD/build-tsan/python" \
      .venv/bin/python -m pytest -q -p no:cacheprovider \
      tests/python/test_duty_callback_swaps.py tests/python/test_circuit_busy.py \
      tests/python/test_transient_shared.py tests/python/test_transient_streaming.py
    ;;
  *)
    echo "usage: $0 [thread]" >&2
    exit 2
    ;;
esac
