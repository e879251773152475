"""A small console debugger for CPython 2.5, built on quarnel25pydebug.

    python2.5 qdconsole.py [--every-event] SCRIPT [ARGUMENTS...]

It stops at the script's first line and, at every stop, shows the file,
line, function and source line, then reads commands from standard input:

    s, step               step into the next line, in any function
    n, next               step over: the next line of this function
    r, return             step out: stop when this function returns
    c, continue           run until a breakpoint (or an exception stop)
    b, break FILE:LINE [CONDITION]   set a breakpoint (LINE alone: this file)
    tbreak FILE:LINE [CONDITION]     a breakpoint that is deleted once it stops
    clear FILE:LINE       clear the breakpoints there
    condition N [CONDITION]          change the condition (none: remove it)
    ignore N COUNT        ignore the next COUNT stops of breakpoint N
    disable N, enable N
    p, print EXPRESSION   evaluate in the frame's globals and locals
    !NAME = EXPRESSION    set a variable of the frame
    w, where              the stack, innermost frame last
    q, quit               stop debugging and leave
    h, help               this list

An empty line repeats the last command. When standard input is not a
terminal, each command is echoed after the prompt, so that a transcript
reads like a session.

The module changes breakpoints by place (file and line): condition, ignore,
disable and enable act on every breakpoint at the place of breakpoint N.

Between stops the program runs in the module's lean free run: only functions
holding a breakpoint run under the trace function. --every-event traces every
event instead (the module's mode 0), where an exception stops at its raise
in every function, not only where the lean run sees it.

Python 2.5: no `except ... as`, no str.format, no `with`.
"""
import __builtin__
import linecache
import os
import sys

import quarnel25pydebug as qd

ALL_DEPTHS = 0xffffff
UNHANDLED_STOP = 2  # the exception mode that stops on uncaught exceptions
PROMPT = '(qd) '
HERE = os.path.abspath(__file__)
if HERE.endswith('.pyc') or HERE.endswith('.pyo'):
    HERE = HERE[:-1]


class QuitDebugger(BaseException):
    """Raised from a stop to end the program; not an Exception, so that the
    program's own `except Exception` clauses let it through."""


def shown(path):
    """A file name as the user reads it: relative to the current directory
    when the file lies under it."""
    cwd = os.getcwd() + os.sep
    if path.startswith(cwd):
        return path[len(cwd):]
    return path


def function_name(frame):
    name = frame.f_code.co_name
    if name in ('?', '<module>'):
        return '<module>'
    return name + '()'


class Console(object):

    def __init__(self, stdin, stdout, free_run_mode=1):
        self.free_run_mode = free_run_mode
        self.stdin = stdin
        self.out = stdout
        self.echo = not (hasattr(stdin, 'isatty') and stdin.isatty())
        self.places = {}          # breakpoint id -> (file, line)
        self.last_command = ''
        self.last_exception = None

    # ---------------------------------------------------------- output

    def say(self, text):
        self.out.write(text + '\n')
        self.out.flush()

    def where_line(self, frame):
        return '%s:%d in %s' % (shown(qd.get_frame_file(frame)), frame.f_lineno,
                                function_name(frame))

    def show_stop(self, kind, frame, changes):
        self.report_changes(changes)
        self.say('%s %s' % (kind, self.where_line(frame)))
        source = linecache.getline(qd.get_frame_file(frame), frame.f_lineno)
        if source:
            self.say('  ' + source.strip())

    def report_changes(self, changes):
        if not changes:
            return
        fired, changed = changes
        for bp_id in fired:
            self.places.pop(bp_id, None)
            self.say('breakpoint %d deleted (temporary)' % bp_id)
        for path, line, bp_id, enabled, temporary, cond, ignore, hits in changed:
            self.say('breakpoint %d at %s:%d: %d hit(s), ignore %d' %
                     (bp_id, shown(path), line, hits, ignore))

    # ---------------------------------------------------------- callbacks

    def own_frame(self, frame):
        # The runner's own frame: the program is over (it ended with an
        # exception that reached the runner), so tracing ends here.
        return frame.f_code.co_filename in (HERE, __file__)

    def line_cb(self, frame, changes):
        if self.own_frame(frame):
            qd.stop_trace()
            return
        self.show_stop('line', frame, changes)
        self.command_loop(frame)

    def return_cb(self, frame, changes):
        if self.own_frame(frame):
            qd.stop_trace()
            return
        self.show_stop('return', frame, changes)
        self.command_loop(frame)

    def exception_cb(self, frame, exc, changes):
        if self.own_frame(frame):
            qd.stop_trace()
            return
        exc_type, value = exc[0], exc[1]
        # An exception comes once in every frame it passes through, with the
        # same value object: it is shown once, where it is first seen, and
        # elsewhere the program goes on as the last command said.
        if self.last_exception is not None and self.last_exception[0] is exc_type \
                and self.last_exception[1] is value:
            self.report_changes(changes)
            return
        self.last_exception = (exc_type, value)
        self.report_changes(changes)
        name = getattr(exc_type, '__name__', str(exc_type))
        if isinstance(value, tuple):
            text = ', '.join([repr(v) for v in value])
        else:
            text = str(value)
        self.say('exception %s: %s' % (name, text))
        self.show_stop('at', frame, None)
        self.command_loop(frame)

    def quit_cb(self):
        pass  # the runner reports the end of the program itself

    def idle_cb(self):
        pass

    # ---------------------------------------------------------- commands

    def command_loop(self, frame):
        """Reads commands until one lets the program go on."""
        while True:
            self.out.write(PROMPT)
            self.out.flush()
            line = self.stdin.readline()
            if not line:
                self.say('quit (end of input)')
                self.quit()
            line = line.strip()
            if self.echo:
                self.out.write(line + '\n')
            if not line:
                line = self.last_command
            self.last_command = line
            if self.run_command(frame, line):
                return

    def run_command(self, frame, line):
        """Returns True when the program is to go on."""
        if line.startswith('!'):
            self.assign(frame, line[1:])
            return False
        parts = line.split(None, 1)
        if not parts:
            return False
        word, rest = parts[0], (parts[1:] or [''])[0].strip()
        resume = {'s': qd.step_into, 'step': qd.step_into,
                  'n': qd.step_over, 'next': qd.step_over,
                  'r': qd.step_out, 'return': qd.step_out,
                  'c': qd.continue_run, 'continue': qd.continue_run}
        if word in resume:
            resume[word]()
            return True
        if word in ('q', 'quit'):
            self.say('quit')
            self.quit()
        handlers = {'b': self.set_break, 'break': self.set_break, 'tbreak': self.set_tbreak,
                    'clear': self.clear, 'condition': self.condition, 'ignore': self.ignore,
                    'disable': self.disable, 'enable': self.enable,
                    'p': self.print_expr, 'print': self.print_expr,
                    'w': self.where, 'where': self.where, 'h': self.help, 'help': self.help}
        handler = handlers.get(word)
        if handler is None:
            self.say('unknown command %r (help lists them)' % word)
            return False
        try:
            handler(frame, rest)
        except CommandError, e:
            self.say(str(e))
        return False

    def quit(self):
        qd.stop_trace()
        raise QuitDebugger()

    def parse_place(self, frame, text):
        """FILE:LINE or LINE (in the frame's file) -> (absolute file, line)."""
        if ':' in text:
            path, line = text.rsplit(':', 1)
            path = os.path.abspath(path)
        else:
            path, line = qd.get_frame_file(frame), text
        try:
            return path, int(line)
        except ValueError:
            raise CommandError('not a line number: %r' % line)

    def breakpoint_place(self, text):
        try:
            bp_id = int(text)
        except ValueError:
            raise CommandError('not a breakpoint number: %r' % text)
        if bp_id not in self.places:
            raise CommandError('no breakpoint %d' % bp_id)
        return self.places[bp_id]

    def set_break(self, frame, rest, temporary=0):
        if not rest:
            raise CommandError('break FILE:LINE [CONDITION]')
        parts = rest.split(None, 1)
        path, line = self.parse_place(frame, parts[0])
        cond = None
        if len(parts) > 1:
            cond = parts[1]
        bp_id = qd.set_break(path, line, 1, temporary, cond, 0)
        self.places[bp_id] = (path, line)
        kind = 'breakpoint'
        if temporary:
            kind = 'temporary breakpoint'
        if cond:
            self.say('%s %d at %s:%d if %s' % (kind, bp_id, shown(path), line, cond))
        else:
            self.say('%s %d at %s:%d' % (kind, bp_id, shown(path), line))

    def set_tbreak(self, frame, rest):
        self.set_break(frame, rest, 1)

    def clear(self, frame, rest):
        path, line = self.parse_place(frame, rest)
        cleared = [t[0] for t in qd.get_breaks(path, line)]
        qd.clear_breaks(path, line)
        for bp_id in cleared:
            self.places.pop(bp_id, None)
        self.say('cleared %s at %s:%d' % (' '.join(['%d' % i for i in cleared]) or 'nothing',
                                          shown(path), line))

    def condition(self, frame, rest):
        parts = rest.split(None, 1)
        if not parts:
            raise CommandError('condition N [CONDITION]')
        path, line = self.breakpoint_place(parts[0])
        cond = ''
        if len(parts) > 1:
            cond = parts[1]
        qd.set_breaks_cond(path, line, cond)
        if cond:
            self.say('condition at %s:%d: %s' % (shown(path), line, cond))
        else:
            self.say('no condition at %s:%d' % (shown(path), line))

    def ignore(self, frame, rest):
        parts = rest.split()
        if len(parts) != 2:
            raise CommandError('ignore N COUNT')
        path, line = self.breakpoint_place(parts[0])
        try:
            count = int(parts[1])
        except ValueError:
            raise CommandError('not a count: %r' % parts[1])
        qd.ignore_breaks(path, line, count)
        self.say('ignoring the next %d stop(s) at %s:%d' % (count, shown(path), line))

    def enable_place(self, rest, enable):
        path, line = self.breakpoint_place(rest.strip())
        qd.enable_breaks(path, line, enable)
        self.say('%s at %s:%d' % (('disabled', 'enabled')[enable], shown(path), line))

    def disable(self, frame, rest):
        self.enable_place(rest, 0)

    def enable(self, frame, rest):
        self.enable_place(rest, 1)

    def print_expr(self, frame, rest):
        try:
            value = eval(rest, frame.f_globals, frame.f_locals)
        except Exception, e:
            self.say('%s: %s' % (e.__class__.__name__, e))
            return
        self.say(repr(value))

    def assign(self, frame, text):
        if '=' not in text:
            self.say('!NAME = EXPRESSION')
            return
        name, expr = [part.strip() for part in text.split('=', 1)]
        # Read f_locals once: every read refreshes it from the frame's fast
        # locals and would wipe the edit before it is written back.
        local_vars = frame.f_locals
        try:
            value = eval(expr, frame.f_globals, local_vars)
        except Exception, e:
            self.say('%s: %s' % (e.__class__.__name__, e))
            return
        local_vars[name] = value
        if local_vars is frame.f_globals:
            self.say('%s = %r' % (name, value))   # module level: the dict is the store
        else:
            qd.locals_to_fast(frame)
            self.say('%s = %r' % (name, value))

    def where(self, frame, rest):
        frames = []
        f = frame
        while f is not None and not self.own_frame(f):
            frames.append(f)
            if qd.is_botframe(f):
                break
            f = f.f_back
        frames.reverse()
        for f in frames:
            mark = ' '
            if f is frame:
                mark = '>'
            self.say('%s %s' % (mark, self.where_line(f)))

    def help(self, frame, rest):
        self.say(__doc__.split('\n\n')[3])

    # ---------------------------------------------------------- running

    def run(self, path, args):
        """Runs the script as __main__; returns the exit status."""
        path = os.path.abspath(path)
        sys.argv = [path] + list(args)
        sys.path[0] = os.path.dirname(path)
        f = open(path)
        try:
            source = f.read()
        finally:
            f.close()
        code = compile(source.replace('\r\n', '\n') + '\n', path, 'exec')
        globals_ = {'__name__': '__main__', '__file__': path, '__builtins__': __builtin__}
        qd.init(0, 0, 1, UNHANDLED_STOP, 1, self.idle_cb, self.line_cb, self.return_cb,
                self.exception_cb, self.quit_cb, None, __builtin__.__import__)
        qd.set_free_run_mode(self.free_run_mode)
        # Leaving by sys.exit is how a program ends, not a fault to stop at.
        qd.set_never_stop_excepts((SystemExit,))
        try:
            # Starting with an empty depth range makes the script's frame the
            # bottom frame; start, run and stop share one line, so no line of
            # this runner is traced.
            qd.start_trace(ALL_DEPTHS, ALL_DEPTHS); exec code in globals_; qd.stop_trace()
        except QuitDebugger:
            return 0
        except SystemExit, e:
            qd.stop_trace()
            status = e.code
            if status is None:
                status = 0
            self.say('program exited with status %s' % (status,))
            if isinstance(status, int):
                return status
            return 1
        except:
            qd.stop_trace()
            exc_type, value = sys.exc_info()[:2]
            self.say('program ended with %s: %s' % (exc_type.__name__, value))
            return 1
        self.say('program finished')
        return 0


class CommandError(Exception):
    pass


def main(argv):
    argv = list(argv)
    mode = 1
    if len(argv) > 1 and argv[1] == '--every-event':
        mode = 0
        del argv[1]
    if len(argv) < 2:
        name = os.path.basename(argv[0])
        sys.stderr.write('usage: %s SCRIPT [ARGUMENTS...]\n'
                         '       %s --every-event SCRIPT [ARGUMENTS...]\n' % (name, name))
        return 2
    console = Console(sys.stdin, sys.stdout, mode)
    status = console.run(argv[1], argv[2:])
    # The module's exit function would call quit_cb at exit: the console has
    # said its last word already.
    qd.destroy()
    return status


if __name__ == '__main__':
    sys.exit(main(sys.argv))
