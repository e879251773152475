"""Runs one workload under one trace setting and prints what it measured.

    python2.5 driver.py WORKLOAD SETTING DATA_DIR

SETTING is one of: none, floor, count, pytrace, bdb, module, lean (the module
in its lean free run), or module:KIND / lean:KIND
for a workload with KINDS (realwork.py: the module under each breakpoint set
of a real program; bdb then gets the colliding set). WORKLOAD may be NAME/VARIANT
for a workload with VARIANTS, which is configure()d with it first. The workload's
set-up, the imports of every tracer and their installation happen before the
measured part under every setting, so that an instruction count of the whole
process differs between settings by the traced run alone; under callgrind
(started with --collect-atstart=no) only the measured part is counted anyway.
Prints one line: "time SECONDS events N stops N".

A workload module has TITLE, GOAL and run(); prepare(data), setup(data) and
breakpoints(data) (a list of (path, line, condition)) when it needs them, and
USE_IMPORT_HOOK and EXCEPTION_MODE when they are not 0.
"""
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, 'workloads'))

import __builtin__
import bdb

import qdfloor
import quarnel25pydebug as qd

ALL_DEPTHS = 0xffffff
SETTINGS = ('none', 'floor', 'count', 'pytrace', 'bdb', 'module', 'lean')


def py_trace(frame, event, arg):
    return py_trace


class Stops(object):
    def __init__(self):
        self.count = 0

    def stop(self, *args):
        self.count += 1

    def ignore(self, *args):
        pass


class QuietBdb(bdb.Bdb):
    """bdb with its stops counted; the first one, where set_trace puts it,
    lets the program run on to its breakpoints."""

    def __init__(self):
        bdb.Bdb.__init__(self)
        self.stops = 0

    def user_line(self, frame):
        self.stops += 1
        self.set_continue()

    def user_exception(self, frame, info):
        pass


def measure(work, setting, bps, exception_mode):
    """Everything in one function: bdb would stop at line events of the
    bottom frame, and this frame is not it."""
    stops = Stops()
    debugger = None
    if setting in ('module', 'lean'):
        qd.init(0, 0, getattr(work, 'USE_IMPORT_HOOK', 0),
                exception_mode, 1,
                stops.ignore, stops.stop, stops.stop, stops.stop, stops.ignore,
                None, __builtin__.__import__)
        qd.set_free_run_mode(setting == 'lean' and 1 or 0)
    setup = getattr(work, 'setup', None)
    if setup is not None:
        setup(DATA)
    if setting in ('module', 'lean'):
        for path, line, cond in bps:
            qd.set_break(path, line, 1, 0, cond, 0)
        qd.start_trace(0, ALL_DEPTHS)
        qd.continue_run()
    elif setting == 'bdb':
        debugger = QuietBdb()
        for path, line, cond in bps:
            err = debugger.set_break(path, line, 0, cond)
            if err:
                raise RuntimeError(err)
        # Without a breakpoint bdb takes itself out at its first continue;
        # one in a file nobody runs keeps it tracing, as the module does.
        if not bps:
            debugger.set_break(os.path.join(DATA, 'unused.py'), 1)
        debugger.set_trace()
    elif setting == 'pytrace':
        sys.settrace(py_trace)
    elif setting == 'floor':
        qdfloor.install()
    elif setting == 'count':
        qdfloor.install_counting()

    # The module stops once where start_trace leaves it, and bdb where
    # set_trace does; neither is part of the run.
    stops_before = stops.count
    if debugger is not None:
        stops_before = debugger.stops
    qdfloor.toggle_collect()
    start = time.time()
    work.run()
    elapsed = time.time() - start
    qdfloor.toggle_collect()

    if setting in ('module', 'lean'):
        qd.stop_trace()
        sys.settrace(None)
    elif setting == 'bdb':
        sys.settrace(None)
        stops.count = debugger.stops
    elif setting == 'pytrace':
        sys.settrace(None)
    elif setting in ('floor', 'count'):
        qdfloor.remove()
    return elapsed, stops.count - stops_before


def main():
    global DATA
    name, setting, DATA = sys.argv[1:4]
    variant = None
    if '/' in name:
        name, variant = name.split('/', 1)
    work = __import__(name)
    if variant is not None:
        work.configure(variant)
    kind = None
    if setting.startswith('module:') or setting.startswith('lean:'):
        setting, kind = setting.split(':', 1)
    if setting not in SETTINGS:
        raise SystemExit('unknown setting ' + setting)
    exception_mode = getattr(work, 'EXCEPTION_MODE', 0)
    bps = []
    if hasattr(work, 'KINDS'):
        import realwork
        if kind is None:
            kind = setting == 'bdb' and 'colliding' or 'nobps'
        if kind not in work.KINDS:
            raise SystemExit('unknown kind ' + kind)
        bps = realwork.breakpoints(DATA, name, kind)
        if kind == 'unhandled':
            exception_mode = 2
    elif hasattr(work, 'breakpoints'):
        bps = work.breakpoints(DATA)
    elapsed, stops = measure(work, setting, bps, exception_mode)
    sys.stdout.write('time %.6f events %d stops %d\n' % (elapsed, qdfloor.events(), stops))
    sys.stdout.flush()


if __name__ == '__main__':
    main()
