#!/usr/bin/env bash
# Builds the static debug libpython2.5.a that the embedded test programs link,
# from the CPython 2.5.6 source archive kept beside the project, once per archive,
# script and variant, into a cache directory; prints that directory (it holds
# lib/libpython2.5.a, include/python2.5 and lib/python2.5, the standard library).
# Usage: build_libpython.sh plain|asan|fuzz [ARCHIVE]
#   plain  gcc, the interpreter's own allocator (as the interpreter people run)
#   asan   gcc, --without-pymalloc, AddressSanitizer on the interpreter's objects
#   fuzz   clang, --without-pymalloc, AddressSanitizer and libFuzzer's coverage
# Progress goes to stderr, one line per phase; the build's log is shown on failure.
set -euo pipefail
variant=${1:?usage: build_libpython.sh plain|asan|fuzz [ARCHIVE]}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# Beside the project; a git worktree elsewhere finds it beside its main checkout.
archive=${2:-${QUARNEL_CPYTHON25_ARCHIVE:-$root/../shared/cpython25/Python-2.5.6.tar.xz}}
if [ ! -f "$archive" ] && [ -z "${2:-}" ]; then
  common=$(git -C "$root" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
  [ -n "$common" ] && archive=$(dirname "$common")/../shared/cpython25/Python-2.5.6.tar.xz
fi
[ -f "$archive" ] || { echo "no CPython 2.5 source archive at $archive" >&2; exit 1; }
jobs=${QUARNEL_JOBS:-3}
sum=$( (cat "$archive" "$0"; echo "$variant") | sha256sum | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/quarnel25pydebug
prefix=$cache/libpython25-$variant-$sum
if [ -f "$prefix/.complete" ]; then echo "$prefix"; exit 0; fi

say() { echo "libpython2.5 ($variant): $*" >&2; }
mkdir -p "$cache"
work=$(mktemp -d "$cache/build.XXXXXX"); trap 'rm -rf "$work"' EXIT
say "extracting $(basename "$archive")"
tar -xJf "$archive" -C "$work"
src=$work/Python-2.5.6
fail() { echo "libpython2.5 ($variant) build failed in $1; last lines of its log:" >&2; tail -30 "$work/$1.log" >&2; exit 1; }

# Built into the library, so that the embedded interpreter needs no shared
# extension modules: what the traced test programs and the module import.
cat > "$src/Modules/Setup.local" <<'SETUP'
time timemodule.c
_struct _struct.c
operator operator.c
math mathmodule.c
itertools itertoolsmodule.c
collections collectionsmodule.c
cStringIO cStringIO.c
binascii binascii.c
_random _randommodule.c
select selectmodule.c
fcntl fcntlmodule.c
array arraymodule.c
strop stropmodule.c
SETUP

# OPT reaches the interpreter's own objects (its configure ignores CFLAGS);
# -fwrapv keeps its signed-overflow checks sound. Optimised: the debug checks
# (Py_DEBUG, the reference accounting) stay, and the fault walks, which run a
# whole session per failure point, run faster. The sanitizers' link flags go
# to make only: configure's probes would run instrumented.
opt="-g -O2 -fwrapv"
cfg=(--with-pydebug --prefix="$prefix")
cc=gcc extra="" ldflags=""
case "$variant" in
  plain) ;;
  asan) cfg+=(--without-pymalloc); opt="-g -O1 -fwrapv"; extra="-fsanitize=address -fno-omit-frame-pointer"; ldflags="-fsanitize=address" ;;
  fuzz) cfg+=(--without-pymalloc); cc=clang; opt="-g -O1 -fwrapv"
        extra="-fsanitize=address,fuzzer-no-link -fno-omit-frame-pointer"; ldflags="-fsanitize=address" ;;
  *) echo "unknown variant $variant (plain, asan or fuzz)" >&2; exit 1 ;;
esac
say "configuring ($cc${extra:+, $extra})"
(cd "$src" && CC=$cc ./configure "${cfg[@]}" OPT="$opt") > "$work/configure.log" 2>&1 || fail configure
# clang accepts the probe for this option of another compiler, then refuses it.
sed -i 's/-OPT:Olimit=0//g' "$src/Makefile"
say "compiling with $jobs jobs"
(cd "$src" && make -j"$jobs" EXTRA_CFLAGS="$extra" LDFLAGS="$ldflags" libpython2.5.a) > "$work/make.log" 2>&1 || fail make
say "installing into $prefix"
rm -rf "$prefix"; mkdir -p "$prefix/lib" "$prefix/include/python2.5"
cp "$src/libpython2.5.a" "$prefix/lib/"
cp "$src"/Include/*.h "$src/pyconfig.h" "$prefix/include/python2.5/"
cp -r "$src/Lib" "$prefix/lib/python2.5"
echo "$variant $cc $extra" > "$prefix/.complete"
# Earlier builds of this variant (of another archive or script) are not needed.
for old in "$cache/libpython25-$variant-"*; do
  [ "$old" = "$prefix" ] || rm -rf "$old"
done
echo "$prefix"
