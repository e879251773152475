#!/usr/bin/env bash
# The console debugger on examples/shapes/main.py, its commands fed on standard
# input (echoed after each prompt): a breakpoint in shapes.rectangle, a run to
# it, a step, variables printed, the stack, a run on to the exception that
# nothing catches (stopped where it is raised), a variable there, quit.
#
#   bash scripts/demo.sh            PYTHON25=/path/to/python2.5 uses an interpreter already built
#   bash scripts/demo.sh --check    the same, failing unless each of those stops was shown
#
# bash scripts/try.sh starts the same session with the commands from the terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON25:-}
if [ -z "$py" ]; then
  py=$(bash scripts/build-python25.sh | tail -n 1)
fi
"$py" setup.py -q build_ext --build-lib build-py25/lib --build-temp build-py25/temp >/dev/null 2>&1 ||
  "$py" setup.py -q build_ext --build-lib build-py25/lib --build-temp build-py25/temp
export PYTHONPATH="$PWD/build-py25/lib:$PWD${PYTHONPATH:+:$PYTHONPATH}"
session() {
  printf '%s\n' 'break shapes.py:6' continue step 'p width, height, a' where continue 'p kind' quit |
    "$py" -m quarneldb --no-rc --commands - examples/shapes/main.py 2>&1
}
if [ "${1:-}" != --check ]; then
  session
  exit
fi
out=$(session)
printf '%s\n' "$out"
missing=0
for want in 'Breakpoint 1 at .*/examples/shapes/shapes\.py:6$' \
            'shapes\.py(6)rectangle()$' 'shapes\.py(7)rectangle()$' '^(2, 3, 6)$' \
            'main\.py(8)total()$' '^19$' "KeyError: 'hexagon'" 'shapes\.py(12)area()$' "^'hexagon'$"; do
  if ! grep -q -- "$want" <<<"$out"; then
    echo "demo.sh: the session did not show: $want" >&2
    missing=1
  fi
done
exit "$missing"
