#!/usr/bin/env bash
# The compile cost of a fresh clone's first build: the library, the Python module, the C++
# tests and the benchmarks, as scripts/build.sh builds them, from a clone of a commit (HEAD
# by default) into a scratch directory, without ccache. Every compiler and linker process is
# timed on its own, so the figures are CPU time (user + system), whatever the parallelism:
# the total, the compile and link shares, and the translation units that cost most.
#
#   benchmarks/build_cost.sh [jobs] [commit] [module]
#
# jobs: parallel build jobs (default 4); module: only the library and the Python module, as
# `pip install .` builds them. BUILD_COST_LOG=file keeps the per-process figures.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-4}
commit=$(git rev-parse "${2:-HEAD}")
parts=(-DTARVEX_BUILD_TESTS=ON -DTARVEX_BUILD_BENCHMARKS=ON)
if [[ ${3:-} == module ]]; then parts=(-DTARVEX_BUILD_TESTS=OFF -DTARVEX_BUILD_BENCHMARKS=OFF); fi
python=${PYTHON:-$PWD/.venv/bin/python}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
git clone -q --no-checkout . "$scratch/src"
git -C "$scratch/src" checkout -q "$commit"
log=$scratch/times
touch "$log"
# One line per process: user and system seconds, the object or program it made, its peak memory
# in kilobytes.
timer=$scratch/timed
cat >"$timer" <<EOF
#!/usr/bin/env bash
out="-"
prev=""
for arg in "\$@"; do
  if [[ "\$prev" == "-o" ]]; then out=\$arg; fi
  prev=\$arg
done
exec /usr/bin/time -a -o "$log" -f "%U %S \$out %M" "\$@"
EOF
chmod +x "$timer"

start=$(date +%s)
CCACHE_DISABLE=1 cmake -S "$scratch/src" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "${parts[@]}" -DPython_EXECUTABLE="$python" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$timer" -DCMAKE_CXX_LINKER_LAUNCHER="$timer" >/dev/null
CCACHE_DISABLE=1 cmake --build "$scratch/build" --parallel "$jobs" >/dev/null
wall=$(( $(date +%s) - start ))
if [[ -n ${BUILD_COST_LOG:-} ]]; then cp "$log" "$BUILD_COST_LOG"; fi

awk -v wall="$wall" -v jobs="$jobs" -v commit="$(git rev-parse --short "$commit")" '
  { cpu = $1 + $2; total += cpu; if ($4 > peak) peak = $4
    if ($3 ~ /\.gch$/) { compile += cpu; headers++ }
    else if ($3 ~ /\.o$/) { compile += cpu; units++; cost[$3] = cpu } else { link += cpu; links++ } }
  END {
    printf "fresh build of %s: %d translation units, %d precompiled headers, %d links, %d jobs, %d s wall\n", commit, units, headers, links, jobs, wall
    printf "compiler CPU time %8.1f min (compile %.1f min, link %.1f min); largest job %.1f GB\n", total / 60, compile / 60, link / 60, peak / 1048576
    n = 0
    for (u in cost) order[++n] = u
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (cost[order[j]] > cost[order[i]]) { t = order[i]; order[i] = order[j]; order[j] = t }
    print "costliest translation units (CPU s):"
    for (i = 1; i <= 15 && i <= n; i++) { u = order[i]; sub(/^.*CMakeFiles\//, "", u); printf "  %7.1f  %s\n", cost[order[i]], u }
  }' "$log"
