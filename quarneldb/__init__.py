"""quarneldb: a console debugger for CPython 2.5 on the native tracer
quarnel25pydebug.

    python2.5 -m quarneldb [options] SCRIPT [ARGS...]

debugs SCRIPT with pdb's commands (`help` at the prompt lists them);
quarneldb.set_trace() starts debugging at the line after the call, as
pdb.set_trace() does.
"""
import sys


def set_trace():
    """Stops at the next line of the caller, with the console on the
    terminal."""
    from quarneldb import console
    console.set_trace(sys._getframe(1))


def post_mortem(tb=None):
    """The console at the innermost frame of a traceback (by default the
    one being handled)."""
    from quarneldb import console
    console.post_mortem(tb)


# In Python 2.5, `-m quarneldb` runs this file as __main__.
if __name__ == '__main__':
    from quarneldb.__main__ import main
    sys.exit(main(sys.argv[1:]))
