#!/usr/bin/env bash
# On a fresh machine: builds what is missing (the CPython 2.5 debug
# interpreter from a source archive, then the module) and starts the console
# debugger on examples/shapes/main.py.
#
#   bash scripts/try.sh [ARCHIVE]     default ARCHIVE: ../shared/cpython25/Python-2.5.6.tar.xz
#
# PYTHON25=/path/to/python2.5 uses an interpreter already built.
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON25:-}
if [ -z "$py" ]; then
  py=$(bash scripts/build-python25.sh ${1:+"$1"} | tail -n 1)
fi
"$py" setup.py -q build_ext --build-lib build-py25/lib --build-temp build-py25/temp >&2
export PYTHONPATH="$PWD/build-py25/lib:$PWD${PYTHONPATH:+:$PYTHONPATH}"
exec "$py" -m quarneldb examples/shapes/main.py
