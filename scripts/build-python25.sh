#!/usr/bin/env bash
# Builds the interpreter the module is made for: CPython 2.5.6 configured
# --with-pydebug, from a source archive (the one in ../shared/cpython25 by
# default, or any path given, such as the upstream Python-2.5.6.tgz or .tar.xz).
#
#   bash scripts/build-python25.sh [ARCHIVE [PREFIX]]
#
# Installs into PREFIX (default ${XDG_CACHE_HOME:-~/.cache}/quarnel-python25)
# and prints the path of its python2.5 as the last line. A prefix that
# already holds a debug build of the same archive is reused at once.
# Needs gcc, make and tar (xz for a .tar.xz).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
archive=${1:-$root/../shared/cpython25/Python-2.5.6.tar.xz}
prefix=${2:-${XDG_CACHE_HOME:-$HOME/.cache}/quarnel-python25}
[ -f "$archive" ] || { echo "build-python25.sh: no source archive $archive" >&2; exit 2; }
archive=$(cd "$(dirname "$archive")" && pwd)/$(basename "$archive")
py="$prefix/bin/python2.5"
stamp=$(sha256sum < "$archive" | cut -c1-16)
if [ -x "$py" ] && [ "$(cat "$prefix/.quarnel-source" 2>/dev/null)" = "$stamp" ]; then
  echo "$py"; exit 0
fi
scratch=$(mktemp -d); trap 'rm -rf "$scratch"' EXIT
tar -xf "$archive" -C "$scratch"
src=$(find "$scratch" -maxdepth 2 -name configure -path '*Python-2.5*' | head -n 1)
[ -n "$src" ] || { echo "build-python25.sh: $archive holds no CPython 2.5 source" >&2; exit 2; }
cd "$(dirname "$src")"
step() {  # step NAME COMMAND...: runs it with its output in a log, shown on failure
  local name=$1; shift
  echo "build-python25.sh: $name..." >&2
  "$@" > "$scratch/$name.log" 2>&1 || {
    echo "build-python25.sh: $name failed; the end of its log:" >&2
    tail -n 30 "$scratch/$name.log" >&2; exit 1; }
}
# 2.5's module set-up probes sqlite in a way today's systems break; the
# debugger does not need that module.
sed -i 's/if sqlite_incdir:/if 0 and sqlite_incdir:/' setup.py
# Its configure reads the compiler flags from OPT; -fwrapv keeps 2.5's
# overflow checks, written for compilers of its time, meaningful.
step configure ./configure --with-pydebug --prefix="$prefix" OPT="-g -O0 -fwrapv -Wall"
step make make -j"${JOBS:-3}"
step install make install
"$py" -c 'import sys; sys.gettotalrefcount' 2>/dev/null ||
  { echo "build-python25.sh: $py is not a debug build" >&2; exit 1; }
echo "$stamp" > "$prefix/.quarnel-source"
echo "$py"
