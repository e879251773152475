"""What the real-program workloads (r*_*.py) share: the breakpoint sets of
the module's settings, placed on the line numbers each program's hot code
runs, which are found once by counting the line events of an untraced-by-us
run under a Python trace function.

A real workload has TITLE, run() and optionally prepare(data), setup(data),
USE_IMPORT_HOOK; `KINDS` lists the module settings measured on it:
- nobps: no breakpoints;
- elsewhere: 100 breakpoints in another file, on line numbers nothing runs;
- colliding: 100 breakpoints on the 20 hottest line numbers, in 5 files the
  program never runs (bdb gets these too);
- falsecond: one breakpoint whose condition is false, on the hottest line;
- unhandled: no breakpoints, stopping on exceptions no handler catches.
"""
import os
import sys

KINDS = ('nobps', 'elsewhere', 'colliding', 'falsecond', 'unhandled')
HOT_LINES = 20
OTHER_FILES = 5
FALSE_CONDITION = '__name__ is None'


def hot_path(data, name):
    return os.path.join(data, name + '.hot')


def find_hot_lines(work, data, name):
    """Runs the workload once under a counting Python trace function and
    keeps the hottest (file, line) pairs, most events first."""
    counts = {}

    def trace(frame, event, arg):
        if event == 'line':
            key = (frame.f_code.co_filename, frame.f_lineno)
            counts[key] = counts.get(key, 0) + 1
        return trace

    setup = getattr(work, 'setup', None)
    if setup is not None:
        setup(data)
    sys.settrace(trace)
    try:
        work.run()
    finally:
        sys.settrace(None)
    pairs = [(n, key) for key, n in counts.items()]
    pairs.sort()
    pairs.reverse()
    hot = []
    for n, (path, line) in pairs[:200]:
        hot.append((os.path.abspath(path), line, n))
    f = open(hot_path(data, name), 'w')
    f.write(repr(hot))
    f.close()
    return hot


def hot_lines(data, name):
    return eval(open(hot_path(data, name)).read())


def other_path(data, name, k):
    return os.path.join(data, 'other', '%s_o%d.py' % (name, k))


def write_other_files(data, name, lines):
    d = os.path.join(data, 'other')
    if not os.path.isdir(d):
        os.makedirs(d)
    for k in range(OTHER_FILES):
        f = open(other_path(data, name, k), 'w')
        for n in range(max(lines) + 5):
            f.write('y%d = %d\n' % (n, n))
        f.close()
    far = os.path.join(d, name + '_far.py')
    f = open(far, 'w')
    for n in range(1100):
        f.write('z%d = %d\n' % (n, n))
    f.close()


def prepare(work, data, name):
    """Prepares the workload, finds its hot lines (in a child process, so that
    the measured runs import everything afresh) and writes the other files."""
    import subprocess
    here = os.path.dirname(os.path.abspath(__file__))
    code = ('import sys; sys.path.insert(0, %r); import realwork, %s; '
            'realwork.find_hot_lines(%s, %r, %r)' % (here, name, name, data, name))
    if subprocess.call([sys.executable, '-c', code]) != 0:
        raise SystemExit('finding the hot lines of %s failed' % name)
    write_other_files(data, name, distinct_lines(hot_lines(data, name)))


def distinct_lines(hot):
    lines = []
    for path, line, n in hot:
        if line not in lines:
            lines.append(line)
        if len(lines) == HOT_LINES:
            break
    return lines


def breakpoints(data, name, kind):
    """(path, line, condition) of the kind's breakpoints."""
    if kind in ('nobps', 'unhandled'):
        return []
    hot = hot_lines(data, name)
    if kind == 'elsewhere':
        far = os.path.join(data, 'other', name + '_far.py')
        return [(far, 1001 + k, None) for k in range(100)]
    if kind == 'colliding':
        lines = distinct_lines(hot)
        bps = []
        for k in range(OTHER_FILES):
            for line in lines:
                bps.append((other_path(data, name, k), line, None))
        return bps
    if kind == 'falsecond':
        path, line, n = hot[0]
        if path.endswith('.pyc'):
            path = path[:-1]
        return [(path, line, FALSE_CONDITION)]
    raise ValueError(kind)
