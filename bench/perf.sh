#!/usr/bin/env bash
# Measures the module in the real interpreter and writes docs/performance.md:
#     PYTHON25=/path/to/python2.5 bash bench/perf.sh LABEL "what changed" [--rounds N] [--jobs N]
# LABEL names this state of the code (labels sort by name: 00-before, 01-hash, ...);
# its figures go to docs/perf/LABEL.data and the report shows every label kept.
# `bash bench/perf.sh --report-only` rewrites the report from the kept figures.
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON25:-/root/.cache/cpython25-debug/bin/python2.5}
if [ "${1:-}" != "--report-only" ]; then
  command -v valgrind >/dev/null || { echo "perf.sh needs valgrind (callgrind)" >&2; exit 2; }
  # The module and the floor are built alike, optimised, apart from the test build.
  export CFLAGS="-O2 -fno-strict-aliasing"
  "$py" setup.py -q build_ext --build-lib build-bench/lib --build-temp build-bench/temp
  "$py" bench/py25/setup_floor.py -q build_ext --build-lib build-bench/lib --build-temp build-bench/temp
  unset CFLAGS
  gen=()
  if command -v ninja >/dev/null 2>&1; then gen=(-G Ninja); fi
  # The Google Benchmark programs, over the embedded interpreter (only they are built).
  cmake -S . -B build-bench/gbench "${gen[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-bench/gbench -j "${PERF_BUILD_JOBS:-3}" --target bench_hash bench_paths >/dev/null
fi
exec "$py" bench/py25/perf.py "$@"
