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
  py=$(command -v python2.5 2>/dev/null) || py=
  if [ -n "$py" ] && "$py" -c 'import sys; sys.exit(not hasattr(sys, "gettotalrefcount"))' 2>/dev/null; then
    echo "$py"; return 0
  fi
  # None at hand: the project's own script builds one from the source
  # archive beside the project (once; later runs reuse it).
  if [ -f ../shared/cpython25/Python-2.5.6.tar.xz ]; then
    echo "test.sh: building the CPython 2.5 debug interpreter (scripts/build-python25.sh)" >&2
    bash scripts/build-python25.sh | tail -n 1
  fi
  return 0
}

# The module built both ways against the interpreter's headers: by its own
# distutils (setup.py, as 2.5 users build it) and by CMake with
# QUARNEL_PYTHON25 (warnings as errors); the suite runs on each.
run_py25_suite() {
  local py=$1
  "$py" setup.py -q build_ext --build-lib build-py25/lib --build-temp build-py25/temp
  (cd tests/py25 && PYTHONPATH="$PWD/../../build-py25/lib" "$py" run_tests.py)
  # Again in the lean free run: every init of the suite is followed by mode 1.
  (cd tests/py25 && QD_FREE_RUN_MODE=1 PYTHONPATH="$PWD/../../build-py25/lib" "$py" run_tests.py)
  run_suite build-py25-cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNEL_PYTHON25="$py"
}

# The debug adapter driven by VS Code's own test client (tests/dap, mocha),
# on the distutils build of the module; needs node and the packages that
# .ci/run installs there (npm ci).
run_dap_suite() {
  local py=$1
  if ! command -v node >/dev/null 2>&1; then
    echo "debug adapter suite skipped: no node"
    return 0
  fi
  if [ ! -d tests/dap/node_modules ]; then
    if ! command -v npm >/dev/null 2>&1; then
      echo "debug adapter suite skipped: no npm to install its packages"
      return 0
    fi
    (cd tests/dap && npm ci --no-audit --no-fund)
  fi
  (cd tests/dap && PYTHON25="$py" QUARNEL_LIB="$PWD/../../build-py25/lib" timeout 900 \
    node_modules/.bin/mocha test/*.test.js)
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQUARNEL_SANITIZE=ON

# The test programs that embed the real interpreter (tests/embed): a static
# libpython2.5 built from the source archive beside the project on first use
# (cached by the archive's hash; its phases are shown), then plain and under
# AddressSanitizer + UndefinedBehaviorSanitizer (the library --without-pymalloc,
# instrumented for ASan).
run_suite build-embed -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNEL_EMBED=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-embed-asan -DCMAKE_BUILD_TYPE=Debug -DQUARNEL_EMBED=ON -DQUARNEL_SANITIZE=ON

# The libFuzzer targets (clang only), under ASan and UBSan, for a fixed number of
# runs from their corpus: the handler analysis from a seed corpus written from the
# compiler's sequences, the others from fuzz/corpus. The inputs they find go to a
# scratch directory, not the tree.
run_fuzzers() {
  # Over the embedded interpreter (the fuzz variant of libpython2.5).
  CC=clang CXX=clang++ cmake -S . -B build-fuzz "${gen[@]}" -DQUARNEL_EMBED=ON -DQUARNEL_FUZZ=ON >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzz_handlers make_handlers_corpus fuzz_paths fuzz_methods
  local target scratch corpus runs
  for target in handlers paths methods; do
    scratch=$(mktemp -d)
    if [ "$target" = handlers ]; then
      corpus="$scratch.seeds"
      mkdir -p "$corpus"
      build-fuzz/fuzz/make_handlers_corpus "$corpus"
      runs=20000
    else
      corpus="fuzz/corpus/$target"
      runs=4000
    fi
    if ! ./build-fuzz/fuzz/fuzz_$target -runs=$runs -seed=1 -timeout=10 \
      -artifact_prefix="$scratch/" "$scratch" "$corpus" >"$scratch.log" 2>&1; then
      cat "$scratch.log"
      echo "fuzz_$target failed; the input is kept in $scratch"
      return 1
    fi
    echo "fuzz_$target: $(grep -m1 '^Done' "$scratch.log")"
    rm -rf "$scratch" "$scratch.log" "$scratch.seeds"
  done
}

if command -v clang++ >/dev/null 2>&1; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_fuzzers
else
  echo "fuzzers skipped: no clang++"
fi

# Once under valgrind's memcheck: every test program of the normal build and the
# demo, side by side, and the real-interpreter suite. Blocks lost (definitely or
# through lost blocks) count as errors.
memcheck=(valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect
          --errors-for-leak-kinds=definite,indirect --suppressions="$PWD/scripts/valgrind-py25.supp")
# Each program (and each file of the real-interpreter suite, given as
# "py25:test_x.py") runs in a process of its own, side by side.
run_memcheck() {
  local logs pids=() names=() prog failed=0 i
  logs=$(mktemp -d)
  echo "memcheck: $# programs under valgrind, side by side..."
  for prog in "$@"; do
    case "$prog" in
      py25:*)
        (cd tests/py25 && PYTHONPATH="$PWD/../../build-py25/lib" \
          "${memcheck[@]}" "$py25" run_tests.py "${prog#py25:}") >"$logs/$prog.log" 2>&1 &
        ;;
      *)
        [ -x "$prog" ] || continue
        "${memcheck[@]}" "$prog" >"$logs/$(basename "$prog").log" 2>&1 &
        ;;
    esac
    pids+=($!)
    names+=("$(basename "$prog")")
  done
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      cat "$logs/${names[$i]}.log"
      echo "memcheck: ${names[$i]} failed"
      failed=1
    fi
  done
  rm -rf "$logs"
  [ "$failed" = 0 ] && echo "memcheck: ${names[*]} clean"
  return "$failed"
}

if command -v valgrind >/dev/null 2>&1; then
  run_memcheck build/tests/*_tests build/examples/demo
else
  echo "memcheck skipped: no valgrind"
fi

# The interpreter's own regression tests, untraced and then traced by the
# module in three ways, from the archive beside the interpreter's source.
run_transparency() {
  local py=$1 archive t_jobs=$(( jobs < 4 ? jobs : 4 ))
  for archive in ../shared/cpython25/Python-2.5.6-Lib-test.tar.xz \
                 ../../shared/cpython25/Python-2.5.6-Lib-test.tar.xz \
                 "${QUARNEL_LIB_TEST_ARCHIVE:-}"; do
    [ -n "$archive" ] && [ -f "$archive" ] && break
    archive=
  done
  if [ -z "$archive" ]; then
    echo "transparency run skipped: no Python-2.5.6-Lib-test.tar.xz (set QUARNEL_LIB_TEST_ARCHIVE)"
    return 0
  fi
  PYTHONPATH="$PWD/build-py25/lib" "$py" tests/transparency/run_transparency.py \
    --jobs "$t_jobs" --archive "$archive"
}

py25=$(find_python25)
if [ -n "$py25" ]; then
  run_py25_suite "$py25"
  run_dap_suite "$py25"
  if command -v valgrind >/dev/null 2>&1; then
    py25_files=()
    for f in tests/py25/test_*.py; do py25_files+=("py25:$(basename "$f")"); done
    run_memcheck "${py25_files[@]}"
  fi
  run_transparency "$py25"
else
  echo "real-interpreter suite skipped: no CPython 2.5 debug build (set PYTHON25=/path/to/python2.5)"
fi

echo "test.sh: every suite passed (stand-in, embedded interpreter plain and sanitized${py25:+, real-interpreter suite}$([ -n "$py25" ] && command -v node >/dev/null 2>&1 && echo ", debug adapter")$(command -v clang++ >/dev/null 2>&1 && echo ", fuzzers")$(command -v valgrind >/dev/null 2>&1 && echo ", memcheck"))"
