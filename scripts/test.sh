#!/usr/bin/env bash
# Builds and runs every test suite: the programs that embed the real
# interpreter (plain, and under AddressSanitizer + UndefinedBehaviorSanitizer),
# the fuzzers, the real-interpreter suite on the module built both ways, the
# debug adapter's suite, the demo session, memcheck and the transparency run.
# Each step says when it starts; the last line says what ran and how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
gen=()
if command -v ninja >/dev/null 2>&1; then gen=(-G Ninja); fi

started=$SECONDS
ran=()
step_name=
# step NAME: the step that starts now (shown, and named in the summary).
step() {
  [ -n "$step_name" ] && ran+=("$step_name")
  step_name=$1
  echo "test.sh: [$(( SECONDS - started ))s] $step_name..."
}
skipped() { echo "test.sh: $step_name skipped: $1"; step_name=; }
summary() {
  local rc=$? took=$(( SECONDS - started )) list cpu f
  # The CPU time of this shell's children (user + system): `times` runs here,
  # in this shell (a subshell would count only its own children).
  f=$(mktemp)
  times >"$f"
  cpu=$(tail -n 1 "$f" | awk '{
    n = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); n += p[1] * 60 + p[2] }
    printf "%d", n }')
  rm -f "$f"
  [ "$rc" = 0 ] && [ -n "$step_name" ] && ran+=("$step_name")
  list=$(IFS=,; echo "${ran[*]:-nothing}" | sed 's/,/, /g')
  if [ "$rc" = 0 ]; then
    echo "test.sh: passed: $list; $(( took / 60 ))m$(( took % 60 ))s, CPU $(( cpu / 60 ))m$(( cpu % 60 ))s"
  else
    echo "test.sh: FAILED in ${step_name:-setup} after $(( took / 60 ))m$(( took % 60 ))s (passed before it: $list)"
  fi
}
trap summary EXIT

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
  # archive beside the project (once; later runs reuse it), showing its phases.
  if [ -f ../shared/cpython25/Python-2.5.6.tar.xz ]; then
    echo "test.sh: the CPython 2.5 debug interpreter (scripts/build-python25.sh)" >&2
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
  if [ ! -d tests/dap/node_modules ]; then
    (cd tests/dap && npm ci --no-audit --no-fund)
  fi
  (cd tests/dap && PYTHON25="$py" QUARNEL_LIB="$PWD/../../build-py25/lib" timeout 900 \
    node_modules/.bin/mocha test/*.test.js)
}

# The libFuzzer targets (clang only), under ASan and UBSan, for a fixed number of
# runs from their corpus: the handler analysis from a seed corpus written from the
# compiler's sequences, the others from fuzz/corpus. The inputs they find go to a
# scratch directory, not the tree.
run_fuzzers() {
  # Over the embedded interpreter (the fuzz variant of libpython2.5).
  CC=clang CXX=clang++ cmake -S . -B build-fuzz "${gen[@]}" -DQUARNEL_FUZZ=ON >/dev/null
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

# Under valgrind's memcheck: every test program of the embedded build (on the
# plain libpython2.5, whose small-object allocator scripts/valgrind-py25.supp
# silences) and every file of the real-interpreter suite, each in a process of
# its own, $jobs at a time, the longest first; one line as each one ends.
# Blocks lost (definitely or through lost blocks) count as errors. An entry
# "PROGRAM ARGS..." runs the program with those arguments.
memcheck=(valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect
          --errors-for-leak-kinds=definite,indirect --suppressions="$PWD/scripts/valgrind-py25.supp")
run_memcheck() {
  local logs prog name pid rc failed=0 finished=0 total=$# began=$SECONDS
  local -A running=()
  logs=$(mktemp -d)
  echo "memcheck: $total programs under valgrind, $jobs at a time"
  reap_one() {
    rc=0
    wait -n -p pid || rc=$?
    name=${running[$pid]}
    unset "running[$pid]"
    finished=$(( finished + 1 ))
    if [ "$rc" = 0 ]; then
      echo "memcheck: [$finished/$total, $(( SECONDS - began ))s] $name clean"
    else
      cat "$logs/$name.log"
      echo "memcheck: [$finished/$total, $(( SECONDS - began ))s] $name FAILED (exit $rc)"
      failed=1
    fi
  }
  for prog in "$@"; do
    while [ "${#running[@]}" -ge "$jobs" ]; do reap_one; done
    case "$prog" in
      py25:*)
        name=${prog#py25:}
        (cd tests/py25 && PYTHONPATH="$PWD/../../build-py25/lib" \
          "${memcheck[@]}" "$py25" run_tests.py "$name") >"$logs/$name.log" 2>&1 &
        ;;
      *)
        local -a argv
        read -r -a argv <<<"$prog"
        name=$(basename "${argv[0]}")
        "${memcheck[@]}" "${argv[@]}" >"$logs/$name.log" 2>&1 &
        ;;
    esac
    running[$!]=$name
  done
  while [ "${#running[@]}" -gt 0 ]; do reap_one; done
  rm -rf "$logs"
  return "$failed"
}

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
    skipped "no Python-2.5.6-Lib-test.tar.xz (set QUARNEL_LIB_TEST_ARCHIVE)"
    return 0
  fi
  PYTHONPATH="$PWD/build-py25/lib" "$py" tests/transparency/run_transparency.py \
    --jobs "$t_jobs" --archive "$archive"
}

# The test programs that embed the real interpreter (tests/embed): a static
# libpython2.5 built from the source archive beside the project on first use
# (cached by the archive's hash; its phases are shown), then plain and under
# AddressSanitizer + UndefinedBehaviorSanitizer (the library --without-pymalloc,
# instrumented for ASan).
step "embedded test programs"
run_suite build-embed -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "embedded test programs under ASan+UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-embed-asan -DCMAKE_BUILD_TYPE=Debug -DQUARNEL_SANITIZE=ON

step "fuzzers"
if command -v clang++ >/dev/null 2>&1; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_fuzzers
else
  skipped "no clang++"
fi

step "finding the CPython 2.5 debug interpreter"
py25=$(find_python25)
step_name=
if [ -z "$py25" ]; then
  echo "test.sh: no CPython 2.5 debug build (set PYTHON25=/path/to/python2.5): the real-interpreter suite, the debug adapter's, the demo and the transparency run are skipped"
fi

# Of the fault walks, the one that fails each of the module's API calls and
# heap blocks in turn runs under memcheck (its error paths, read for
# uninitialised values); the three others cost four minutes of CPU there and
# run under ASan and UBSan above.
memcheck_programs=("build-embed/tests/embed/embed_faults_test --gtest_filter=-FaultWalk.EveryApiCallAndBlockFailsFromEachPointOn:FaultWalk.EveryAllocationInsideAModuleCallFailsInTurn:FaultWalk.TheCollectorRunsAtEveryContainerAllocationOfAModuleCall")
for prog in build-embed/tests/embed/embed_*_test; do
  [ "$prog" = build-embed/tests/embed/embed_faults_test ] || memcheck_programs+=("$prog")
done

if [ -n "$py25" ]; then
  step "real-interpreter suite (both free-run modes; the CMake build)"
  run_py25_suite "$py25"
  step "debug adapter suite"
  if command -v node >/dev/null 2>&1 && { [ -d tests/dap/node_modules ] || command -v npm >/dev/null 2>&1; }; then
    run_dap_suite "$py25"
  else
    skipped "no node, or no npm to install its packages"
  fi
  step "demo session"
  if ! demo=$(PYTHON25="$py25" bash scripts/demo.sh --check 2>&1); then
    printf '%s\n' "$demo"
    exit 1
  fi
  # The suite's long files first.
  for f in tests/py25/test_framefiles.py tests/py25/test_exceptions.py tests/py25/test_faults.py \
           tests/py25/test_modules.py tests/py25/test_console.py tests/py25/test_*.py; do
    case " ${memcheck_programs[*]} " in *" py25:${f##*/} "*) ;; *) memcheck_programs+=("py25:${f##*/}") ;; esac
  done
fi

step "memcheck"
if command -v valgrind >/dev/null 2>&1; then
  run_memcheck "${memcheck_programs[@]}"
  step_name="memcheck (${#memcheck_programs[@]} programs)"
else
  skipped "no valgrind"
fi

if [ -n "$py25" ]; then
  step "transparency run"
  run_transparency "$py25"
fi
