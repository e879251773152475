"""Measures every workload of workloads/ in the real interpreter and writes
docs/performance.md. Run through bench/perf.sh, which builds what it needs.

    python2.5 perf.py LABEL "what changed" [--rounds N] [--jobs N] [--quick]

One label is one state of the code: its figures are kept in
docs/perf/LABEL.data (a Python literal), and the report shows every label
kept there, in name order, so that each change has its before and after.

Two kinds of figure, for each workload and each setting (no tracing, the
empty native trace function, a Python-level trace function, bdb, this
module):
- time: the run's own wall time, median over interleaved rounds (each round
  runs every workload under every setting, in an order that turns from
  round to round), minus the untraced median: the added time;
- instructions: callgrind's count of the run alone (collection switched on
  around it), minus the untraced count, per event delivered (the events are
  counted by a native trace function that only counts); the module's added
  instructions over the floor's are the ratio the goals are stated in.
"""
import csv
import os
import re
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(os.path.dirname(here))
sys.path.insert(0, os.path.join(here, 'workloads'))

SETTINGS = ('none', 'floor', 'pytrace', 'bdb', 'module')
SETTING_NAMES = {'none': 'untraced', 'floor': 'floor', 'pytrace': 'Python trace',
                 'bdb': 'bdb', 'module': 'module'}


def workload_names():
    """Every workload, a workload with VARIANTS once per variant (NAME/VARIANT):
    w* the goal rows, r* the real programs, f* the fixtures that must stay
    flat."""
    names = []
    for n in os.listdir(os.path.join(here, 'workloads')):
        if re.match(r'^[wrf]\d+_\w+\.py$', n):
            names.append(n[:-3])
    names.sort()
    out = []
    for name in names:
        mod = __import__(name)
        variants = getattr(mod, 'VARIANTS', None)
        if variants is None:
            out.append(name)
        else:
            for v in variants:
                out.append('%s/%s' % (name, v))
    return out


def module_of(name):
    return __import__(name.split('/')[0])


def settings_of(name):
    """The settings a workload is measured under: a real program's module
    runs once per breakpoint kind (module:KIND), a fixture's only against the
    floor."""
    mod = module_of(name)
    settings = getattr(mod, 'SETTINGS', SETTINGS)
    if hasattr(mod, 'KINDS'):
        settings = tuple([s for s in settings if s != 'module']) + tuple(
            ['module:' + k for k in mod.KINDS]) + tuple(['lean:' + k for k in LEAN_KINDS])
    return settings


class Env(object):
    def __init__(self, lib, data, cg_dir):
        self.lib = lib
        self.data = data
        self.cg_dir = cg_dir
        self.env = dict(os.environ)
        self.env['PYTHONPATH'] = lib


def driver_cmd(name, setting, env):
    return [sys.executable, os.path.join(here, 'driver.py'), name, setting, env.data]


def parse_driver(out, what):
    m = re.search(r'time ([0-9.]+) events (\d+) stops (-?\d+)', out)
    if m is None:
        raise SystemExit('driver failed (%s):\n%s' % (what, out))
    return float(m.group(1)), int(m.group(2)), int(m.group(3))


def run_driver(name, setting, env):
    p = subprocess.Popen(driver_cmd(name, setting, env), env=env.env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = p.communicate()[0]
    if p.returncode != 0:
        raise SystemExit('driver failed (%s %s):\n%s' % (name, setting, out))
    return parse_driver(out, name + ' ' + setting)


def median(values):
    v = sorted(values)
    n = len(v)
    if n % 2:
        return v[n // 2]
    return (v[n // 2 - 1] + v[n // 2]) / 2.0


def prepare(names, env):
    if not os.path.isdir(env.data):
        os.makedirs(env.data)
    f = open(os.path.join(env.data, 'unused.py'), 'w')
    f.write('unused = 1\n')
    f.close()
    done = []
    for name in names:
        work = module_of(name)
        if hasattr(work, 'prepare') and work not in done:
            work.prepare(env.data)
            done.append(work)
    # One untraced run of each writes the compiled files, before runs in
    # parallel could race to write them.
    for name in names:
        run_driver(name, 'none', env)


def measure_times(names, env, rounds):
    times = {}
    stops = {}
    for r in range(rounds):
        for name in names:
            settings = settings_of(name)
            order = list(settings[r % len(settings):] + settings[:r % len(settings)])
            for setting in order:
                t, events, s = run_driver(name, setting, env)
                times.setdefault((name, setting), []).append(t)
                stops[(name, setting)] = s
        sys.stderr.write('  round %d of %d\n' % (r + 1, rounds))
    result = {}
    for key, values in times.items():
        result[key] = median(values)
    return result, stops


def callgrind_total(path):
    total = None
    for line in open(path):
        if line.startswith('totals:') or line.startswith('summary:'):
            total = int(line.split()[1])
    if total is None:
        raise SystemExit('no total in ' + path)
    return total


def measure_instructions(names, env, jobs):
    """Runs every workload under every setting in callgrind, `jobs` at a time;
    the counting run of each gives its number of events."""
    if not os.path.isdir(env.cg_dir):
        os.makedirs(env.cg_dir)
    events = {}
    for name in names:
        events[name] = run_driver(name, 'count', env)[1]
    pending = [(n, s) for n in names for s in settings_of(n)]
    running = []
    counts = {}
    while pending or running:
        while pending and len(running) < jobs:
            name, setting = pending.pop(0)
            out = os.path.join(env.cg_dir, '%s.%s.out' % (name.replace('/', '-'), setting))
            cmd = ['valgrind', '--tool=callgrind', '--collect-atstart=no',
                   '--callgrind-out-file=' + out] + driver_cmd(name, setting, env)
            p = subprocess.Popen(cmd, env=env.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
            running.append((p, name, setting, out))
        time.sleep(0.2)
        still = []
        for item in running:
            p, name, setting, out = item
            if p.poll() is None:
                still.append(item)
                continue
            text = p.stdout.read()
            if p.returncode != 0:
                raise SystemExit('callgrind run failed (%s %s):\n%s' % (name, setting, text))
            counts[(name, setting)] = callgrind_total(out)
        running = still
    return counts, events


def run_gbench(build_dir):
    """The Google Benchmark programs (CSV output): name -> ns."""
    results = []
    bench_dir = os.path.join(build_dir, 'bench')
    if not os.path.isdir(bench_dir):
        return results
    for exe in sorted(os.listdir(bench_dir)):
        path = os.path.join(bench_dir, exe)
        if not exe.startswith('bench_') or not os.access(path, os.X_OK) or os.path.isdir(path):
            continue
        p = subprocess.Popen([path, '--benchmark_format=csv', '--benchmark_repetitions=3',
                              '--benchmark_report_aggregates_only=true'],
                             stdout=subprocess.PIPE, stderr=open(os.devnull, 'w'))
        out = p.communicate()[0]
        rows = list(csv.reader(out.splitlines()))
        header = None
        for row in rows:
            if row and row[0] == 'name':
                header = row
                continue
            if header is None or len(row) < len(header):
                continue
            rec = dict(zip(header, row))
            if not rec['name'].endswith('_median'):
                continue
            ns = float(rec['cpu_time'])
            unit = rec.get('time_unit', 'ns')
            ns *= {'ns': 1.0, 'us': 1e3, 'ms': 1e6, 's': 1e9}.get(unit, 1.0)
            results.append((exe, rec['name'][:-len('_median')], ns))
    return results


# ---------------------------------------------------------------- report

def load_labels(data_dir):
    labels = []
    if not os.path.isdir(data_dir):
        return labels
    for n in sorted(os.listdir(data_dir)):
        if n.endswith('.data'):
            labels.append(eval(open(os.path.join(data_dir, n)).read()))
    return labels


def fmt_ratio(x):
    if x is None:
        return '-'
    if x >= 100:
        return '%.0f' % x
    if x >= 10:
        return '%.1f' % x
    return '%.2f' % x


def ratio_of(rec, name, setting='module'):
    inst = rec['instructions']
    base = inst.get((name, 'none'))
    floor = inst.get((name, 'floor'))
    mod = inst.get((name, setting))
    if None in (base, floor, mod) or floor == base:
        return None
    return float(mod - base) / float(floor - base)


def bdb_ratio(rec, name, key):
    """bdb's added figure over the module's (time or instructions)."""
    d = rec[key]
    base = d.get((name, 'none'))
    b = d.get((name, 'bdb'))
    m = d.get((name, 'module'))
    if None in (base, b, m) or m - base <= 0:
        return None
    return float(b - base) / float(m - base)


def goal_met(goal, rec, name):
    kind, target = goal
    if kind == 'ratio':
        r = ratio_of(rec, name)
        return r is not None and r <= target
    r = bdb_ratio(rec, name, 'instructions')
    t = bdb_ratio(rec, name, 'time')
    return r is not None and r >= target and t is not None and t >= target


REAL_COLUMNS = (('pytrace', 'Python trace'), ('bdb', 'bdb (colliding)'),
                ('module:nobps', 'no breakpoints'), ('module:elsewhere', 'elsewhere'),
                ('module:colliding', 'colliding lines'), ('module:falsecond', 'false condition'),
                ('module:unhandled', 'unhandled-only'))
# Breakpoints on the hot line numbers in files never run: at most this
# module/floor (more while modules are imported).
COLLIDING_GOAL = 1.3
COLLIDING_GOAL_IMPORTS = 2.0
FLAT_SPREAD = 0.10


def real_rows(w, rec):
    names = [n for n in rec['names'] if n.startswith('r')]
    if not names:
        return
    w('## Real programs: %s' % rec['label'])
    w('')
    w('Added instructions per event of the floor, and every other setting\'s added')
    w('instructions over the floor\'s. Breakpoint sets (bench/py25/workloads/realwork.py):')
    w('*elsewhere*, 100 in another file on line numbers nothing runs; *colliding lines*,')
    w('100 on the program\'s 20 hottest line numbers in 5 files it never runs (bdb has')
    w('these too); *false condition*, one on the hottest line whose condition is false;')
    w('*unhandled-only*, no breakpoints, stopping on exceptions nothing catches. Goal:')
    w('colliding lines at most %.1f (%.1f while modules are imported).' %
      (COLLIDING_GOAL, COLLIDING_GOAL_IMPORTS))
    w('')
    head = '| program | events | floor |'
    sep = '|---|---|---|'
    for setting, title in REAL_COLUMNS:
        head += ' %s |' % title
        sep += '---|'
    w(head)
    w(sep)
    for name in names:
        inst = rec['instructions']
        ev = rec['events'][name]
        floor = float(inst[(name, 'floor')] - inst[(name, 'none')]) / max(ev, 1)
        row = '| %s | %d | %.0f |' % (module_of(name).TITLE, ev, floor)
        goal = getattr(module_of(name), 'USE_IMPORT_HOOK', 0) and COLLIDING_GOAL_IMPORTS or COLLIDING_GOAL
        for setting, title in REAL_COLUMNS:
            r = ratio_of(rec, name, setting)
            cell = fmt_ratio(r)
            if setting == 'module:colliding' and r is not None and r <= goal:
                cell += ' ok'
            row += ' %s |' % cell
        w(row)
    w('')


# The lean free run on the real programs, in times the untraced run (added
# instructions over it + 1). Goals: with no breakpoint (unhandled-only) and with
# 100 elsewhere at most 1.10 (1.15 while modules are imported); one breakpoint
# in the hot code (false condition) no worse than mode 0.
LEAN_KINDS = ('unhandled', 'elsewhere', 'falsecond')
LEAN_COLUMNS = (('bdb', 'bdb (colliding)'), ('floor', 'floor'),
                ('module:unhandled', 'mode 0 unhandled-only'),
                ('lean:unhandled', 'lean unhandled-only'),
                ('module:elsewhere', 'mode 0 elsewhere'), ('lean:elsewhere', 'lean elsewhere'),
                ('module:falsecond', 'mode 0 false condition'),
                ('lean:falsecond', 'lean false condition'))
LEAN_GOAL = 1.10
LEAN_GOAL_IMPORTS = 1.15


def lean_rows(w, rec):
    names = [n for n in rec['names'] if n.startswith('r')]
    inst = rec['instructions']
    if not [n for n in names if (n, 'lean:unhandled') in inst]:
        return
    w('## Lean free run: %s' % rec['label'])
    w('')
    w('Instructions of each setting in times the untraced run\'s (untraced: 1.00).')
    w('*lean*: the module after `set_free_run_mode(1)` (docs/lean.md). Goals: lean')
    w('unhandled-only and lean elsewhere at most %.2f (%.2f while modules are imported);' %
      (LEAN_GOAL, LEAN_GOAL_IMPORTS))
    w('lean false condition (a breakpoint in the hot code) no worse than mode 0.')
    w('')
    head = '| program | untraced |'
    sep = '|---|---|'
    for setting, title in LEAN_COLUMNS:
        head += ' %s |' % title
        sep += '---|'
    w(head)
    w(sep)
    for name in names:
        base = inst.get((name, 'none'))
        if not base:
            continue
        goal = getattr(module_of(name), 'USE_IMPORT_HOOK', 0) and LEAN_GOAL_IMPORTS or LEAN_GOAL
        row = '| %s | 1.00 |' % module_of(name).TITLE
        for setting, title in LEAN_COLUMNS:
            v = inst.get((name, setting))
            if v is None:
                row += ' - |'
                continue
            r = float(v) / base
            cell = '%.3f' % r
            if setting in ('lean:unhandled', 'lean:elsewhere') and r <= goal:
                cell += ' ok'
            if setting == 'lean:falsecond':
                m0 = inst.get((name, 'module:falsecond'))
                if m0 is not None and v <= m0:
                    cell += ' ok'
            row += ' %s |' % cell
        w(row)
    w('')


def flat_rows(w, rec):
    fixtures = []
    for n in rec['names']:
        if n.startswith('f') and '/' in n:
            base = n.split('/')[0]
            if base not in fixtures:
                fixtures.append(base)
    if not fixtures:
        return
    w('## Flat: module/floor of the fixtures at several sizes N: %s' % rec['label'])
    w('')
    w('Each cell: module/floor, then the module\'s instructions per event beyond the')
    w('floor\'s in brackets. Goal: the largest of a row within %d%% of its smallest.' %
      (FLAT_SPREAD * 100))
    w('The floor itself costs more per line event in longer code (the interpreter finds')
    w('a line\'s bounds by reading the line table from the code\'s start), so for the')
    w('colliding-lines fixture the spread is taken of the instructions beyond the floor;')
    w('for the others, of module/floor.')
    w('')
    w('| fixture | N: module/floor (beyond the floor) | spread |')
    w('|---|---|---|')
    for base in fixtures:
        cells = []
        values = []
        by_excess = getattr(__import__(base), 'FLAT_BY_EXCESS', False)
        for n in rec['names']:
            if n.split('/')[0] != base:
                continue
            inst = rec['instructions']
            r = ratio_of(rec, n)
            excess = None
            if (n, 'module') in inst and (n, 'floor') in inst:
                excess = float(inst[(n, 'module')] - inst[(n, 'floor')]) / max(rec['events'][n], 1)
            cells.append('%s: %s (%s)' % (n.split('/')[1], fmt_ratio(r),
                                          excess is not None and '%.0f' % excess or '-'))
            v = by_excess and excess or r
            if v is not None:
                values.append(v)
        spread = None
        if values and min(values) > 0:
            spread = max(values) / min(values) - 1
        cell = spread is not None and '%d%%' % round(spread * 100) or '-'
        if spread is not None and spread <= FLAT_SPREAD:
            cell += ' ok'
        w('| %s | %s | %s |' % (__import__(base).TITLE, ', '.join(cells), cell))
    w('')


def write_report(path, labels, titles):
    last = labels[-1]
    goal_names = [n for n in last['names'] if n in titles]
    out = []
    w = out.append

    def label_columns(head, sep):
        """A table's header and separator rows: `head` and `sep`, then one
        column per label."""
        for rec in labels:
            head += ' %s |' % rec['label']
            sep += '---|'
        w(head)
        w(sep)

    w('# Performance')
    w('')
    w('Produced by `bash bench/perf.sh LABEL "what changed"` (real CPython 2.5 debug')
    w('interpreter, module and floor built with -O2; the Google Benchmark programs from a')
    w('Release build). Do not edit by hand: the figures of each label are kept in docs/perf/ and this')
    w('file is written from all of them.')
    w('')
    w('Settings: *untraced*; *floor*, an empty native trace function (the least any trace')
    w('function costs); *Python trace*, `sys.settrace` with a function that returns itself;')
    w('*bdb*, the standard library\'s debugger framework with the same breakpoints (one in an')
    w('unused file when the workload has none, so that it keeps tracing); *module*, this')
    w('module after `continue_run` with the same breakpoints (`optimize_no_bps` 0).')
    w('')
    w('Instructions are callgrind\'s count of the traced run alone, minus the untraced run,')
    w('per event delivered to a native trace function; *module/floor* is the ratio of the')
    w('added instructions, the figure the goals are stated in. Times are medians of')
    w('interleaved rounds, minus the untraced median (they vary by about 10% here).')
    w('')
    w('## Goals, by label')
    w('')
    label_columns('| workload | goal |', '|---|---|')
    for name in goal_names:
        kind, target = titles[name][1]
        if kind == 'ratio':
            goal = 'module/floor <= %.2f' % target
        else:
            goal = 'bdb/module added >= %g' % target
        row = '| %s | %s |' % (titles[name][0], goal)
        for rec in labels:
            if name not in rec['names']:
                row += ' - |'
                continue
            if kind == 'ratio':
                v = fmt_ratio(ratio_of(rec, name))
            else:
                v = '%s (time %s)' % (fmt_ratio(bdb_ratio(rec, name, 'instructions')),
                                      fmt_ratio(bdb_ratio(rec, name, 'time')))
            if goal_met(titles[name][1], rec, name):
                v += ' ok'
            row += ' %s |' % v
        w(row)
    w('')
    w('Labels:')
    w('')
    for rec in labels:
        w('- **%s** (%s, commit %s): %s' % (rec['label'], rec['date'], rec['commit'],
                                             rec['what']))
    w('')
    w('## Latest label in detail: %s' % last['label'])
    w('')
    w('Added instructions per event (and module/floor):')
    w('')
    w('| workload | events | floor | Python trace | bdb | module | module/floor |')
    w('|---|---|---|---|---|---|---|')
    for name in goal_names:
        inst = last['instructions']
        base = inst[(name, 'none')]
        ev = last['events'][name]
        cells = []
        for s in ('floor', 'pytrace', 'bdb', 'module'):
            cells.append('%.0f' % (float(inst[(name, s)] - base) / max(ev, 1)))
        w('| %s | %d | %s | %s |' % (titles[name][0], ev, ' | '.join(cells),
                                    fmt_ratio(ratio_of(last, name))))
    w('')
    w('Added time in milliseconds (untraced run in the first column):')
    w('')
    w('| workload | untraced | floor | Python trace | bdb | module |')
    w('|---|---|---|---|---|---|')
    for name in goal_names:
        t = last['time']
        base = t[(name, 'none')]
        cells = ['%.1f' % (1000 * (t[(name, s)] - base)) for s in ('floor', 'pytrace', 'bdb', 'module')]
        w('| %s | %.1f | %s |' % (titles[name][0], 1000 * base, ' | '.join(cells)))
    w('')
    bad = [n for (n, s), v in last['stops'].items() if (s.startswith('module') or s.startswith('lean')) and v != 0]
    if bad:
        w('Warning: the module stopped during the run of %s.' % ', '.join(bad))
        w('')
    real_rows(w, last)
    lean_rows(w, last)
    flat_rows(w, last)
    w('## Google Benchmark programs (CPU ns per iteration, median of 3)')
    w('')
    w('bench_hash and bench_paths: the hash table and the file-name answers, over the embedded')
    w('interpreter. The other rows are of programs that drove the module through the C API')
    w('runtime the project had before it embedded the real interpreter; they ended with it and')
    w('their figures stay for the labels that measured them.')
    w('')
    gb_names = []
    for rec in labels:
        for exe, bname, ns in rec['gbench']:
            if (exe, bname) not in gb_names:
                gb_names.append((exe, bname))
    label_columns('| benchmark |', '|---|')
    for exe, bname in gb_names:
        row = '| %s/%s |' % (exe, bname)
        for rec in labels:
            found = [ns for e, b, ns in rec['gbench'] if e == exe and b == bname]
            row += (' %.1f |' % found[0]) if found else ' - |'
        w(row)
    w('')
    notes = os.path.join(os.path.dirname(path), 'perf', 'notes.md')
    if os.path.exists(notes):
        out.append(open(notes).read().rstrip('\n'))
        w('')
    f = open(path, 'w')
    f.write('\n'.join(out))
    f.close()


def git_commit():
    p = subprocess.Popen(['git', '-C', root, 'rev-parse', '--short', 'HEAD'],
                         stdout=subprocess.PIPE, stderr=open(os.devnull, 'w'))
    out = p.communicate()[0].strip()
    p = subprocess.Popen(['git', '-C', root, 'status', '--porcelain', '--', 'module', 'paths',
                          'support'], stdout=subprocess.PIPE)
    if p.communicate()[0].strip():
        out += '+changes'
    return out or '?'


def main():
    rounds = 5
    jobs = 8
    report_only = False
    args = []
    argv = sys.argv[1:]
    while argv:
        a = argv.pop(0)
        if a == '--report-only':
            report_only = True
        elif a == '--rounds':
            rounds = int(argv.pop(0))
        elif a == '--jobs':
            jobs = int(argv.pop(0))
        elif a.startswith('--'):
            raise SystemExit('unknown option ' + a)
        else:
            args.append(a)
    build = os.path.join(root, 'build-bench')
    data_dir = os.path.join(root, 'docs', 'perf')
    names = workload_names()
    titles = {}
    for name in names:
        mod = module_of(name)
        if hasattr(mod, 'GOAL'):
            titles[name] = (mod.TITLE, mod.GOAL)
    if not report_only:
        if len(args) != 2:
            raise SystemExit(__doc__)
        label, what = args
        commit = git_commit()  # the code measured is the code built now
        env = Env(os.path.join(build, 'lib'), os.path.join(build, 'data'),
                  os.path.join(build, 'callgrind'))
        sys.stderr.write('preparing\n')
        prepare(names, env)
        sys.stderr.write('callgrind\n')
        counts, events = measure_instructions(names, env, jobs)
        sys.stderr.write('timing\n')
        times, stops = measure_times(names, env, rounds)
        sys.stderr.write('Google Benchmark programs\n')
        gbench = run_gbench(os.path.join(build, 'gbench'))
        rec = {'label': label, 'what': what, 'names': names, 'date': time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime()),
               'commit': commit, 'instructions': counts, 'events': events,
               'time': times, 'stops': stops, 'gbench': gbench}
        if not os.path.isdir(data_dir):
            os.makedirs(data_dir)
        f = open(os.path.join(data_dir, label + '.data'), 'w')
        f.write(repr(rec))
        f.write('\n')
        f.close()
    labels = load_labels(data_dir)
    if not labels:
        raise SystemExit('no figures in ' + data_dir)
    write_report(os.path.join(root, 'docs', 'performance.md'), labels, titles)
    sys.stderr.write('wrote docs/performance.md\n')


if __name__ == '__main__':
    main()
