#!/usr/bin/env bash
# Builds and runs the whole test suite twice: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
gen=()
if command -v ninja >/dev/null 2>&1; then gen=(-G Ninja); fi

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" "${gen[@]}" "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 120)
}

# The real-interpreter suite: PYTHON25 names a CPython 2.5 debug build, else
# python2.5 on PATH serves when it is one.
find_python25() {
  if [ -n "${PYTHON25:-}" ]; then echo "$PYTHON25"; return; fi
  local py
  py=$(command -v python2.5 2>/dev/null) || return 0
  "$py" -c 'import sys; sys.exit(not hasattr(sys, "gettotalrefcount"))' 2>/dev/null && echo "$py"
  return 0
}

# The module built both ways against the interpreter's headers: by its own
# distutils (setup.py, as 2.5 users build it) and by CMake with
# QUARNEL_PYTHON25 (warnings as errors); the suite runs on each.
run_py25_suite() {
  local py=$1
  "$py" setup.py -q build_ext --build-lib build-py25/lib --build-temp build-py25/temp
  (cd tests/py25 && PYTHONPATH="$PWD/../../build-py25/lib" "$py" run_tests.py)
  run_suite build-py25-cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNEL_PYTHON25="$py"
}

# The handler analysis fuzzer (clang's libFuzzer, under ASan and UBSan): a fixed
# number of runs from a seed corpus written from the compiler's sequences, a few
# seconds. The corpus directory is made afresh, as the fuzzer adds to it.
run_handlers_fuzzer() {
  if ! command -v clang++ >/dev/null 2>&1; then
    echo "handler fuzzer skipped: no clang"
    return
  fi
  CC=clang CXX=clang++ cmake -S . -B build-fuzz "${gen[@]}" -DQUARNEL_FUZZ=ON -DQUARNEL_BENCH=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzz_handlers make_handlers_corpus
  local corpus=build-fuzz/corpus_handlers
  rm -rf "$corpus"
  mkdir -p "$corpus"
  build-fuzz/fuzz/make_handlers_corpus "$corpus"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build-fuzz/fuzz/fuzz_handlers -runs=20000 -seed=1 "$corpus"
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQUARNEL_SANITIZE=ON

run_handlers_fuzzer

py25=$(find_python25)
if [ -n "$py25" ]; then
  run_py25_suite "$py25"
else
  echo "real-interpreter suite skipped: no CPython 2.5 debug build (set PYTHON25=/path/to/python2.5)"
fi
