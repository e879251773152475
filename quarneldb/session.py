"""One debugging session over the native module, shared by the console and
the editor adapter.

A Session owns the module's callbacks (there is one tracer per process, so
one Session at a time). It keeps breakpoints by number, as a pdb user knows
them, on top of the module's breakpoints by place; runs a script as
__main__ or starts at the caller (set_trace); turns each native stop into a
Stop record given to the front end's callable; and offers the commands a
front end calls from inside that callable to let the program go on.

    def on_stop(stop):          # stop: a Stop; the program waits meanwhile
        ...
        session.step()          # or next, step_out, cont, until, quit
    session = Session(on_stop)
    outcome = session.run_script('prog.py', ['arg'])

When on_stop returns without a command, the program continues. Frames of
this package are never shown: stops in them pass on.

Only the thread that started tracing stops; other threads run freely.
"""
import __builtin__
import imp
import os
import signal
import sys
import thread

import quarnel25pydebug as qd
from quarneldb import places

NEVER_STOP, ALWAYS_STOP, UNHANDLED_STOP = 0, 1, 2
ALL_DEPTHS = 0xffffff
PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


class Quit(BaseException):
    """Raised at a stop to end the program; not an Exception, so that the
    program's own `except Exception` clauses let it through."""


class Restart(Quit):
    """Raised at a stop to run the program again from its start."""


class SessionError(Exception):
    """A command the session refuses; str() is a one-line reason."""


class Breakpoint(object):
    """A breakpoint as the user numbers it. `hits` and `ignore` follow the
    module's counts as stops report them."""

    def __init__(self, number, path, line, temporary, cond, funcname):
        self.number = number
        self.file = path
        self.line = line
        self.temporary = temporary
        self.cond = cond
        self.funcname = funcname
        self.enabled = True
        self.ignore = 0
        self.hits = 0
        self._base_hits = 0   # hits counted under earlier native ids
        self._native = None


class Stop(object):
    """What the program stopped for.

    kind: 'line', 'return', 'exception', 'interrupt' (Ctrl-C in a free run)
          or 'post_mortem' (the program ended with an uncaught exception);
    frame: the stopped frame (for post_mortem, the innermost frame of the
          traceback);
    exc: (type, value, traceback) for 'exception' and 'post_mortem', values
          as they arrive (a string exception's type is the string);
    retval: the value being returned at a 'return' stop;
    hit: breakpoints that stopped the program here;
    deleted: temporary breakpoints that fired and are gone.
    """

    def __init__(self, kind, frame, exc=None, retval=None, hit=(), deleted=()):
        self.kind = kind
        self.frame = frame
        self.exc = exc
        self.retval = retval
        self.hit = list(hit)
        self.deleted = list(deleted)


def is_own_frame(frame):
    """Frames of this package (the debugger's own code)."""
    name = frame.f_code.co_filename
    return os.path.dirname(os.path.abspath(name)) == PACKAGE_DIR


def enter_main(path, args):
    """A fresh __main__ module for the script at the absolute `path`, put in
    sys.modules (so that pickling and unittest.main() find it), with
    sys.argv and sys.path[0] as the script would have them."""
    main = imp.new_module('__main__')
    main.__file__ = path
    main.__builtins__ = __builtin__
    sys.modules['__main__'] = main
    sys.argv = [path] + list(args)
    sys.path[0] = os.path.dirname(path)
    return main


class Session(object):

    def __init__(self, on_stop, exception_mode=UNHANDLED_STOP, free_run_mode=1):
        self.on_stop = on_stop
        self.exception_mode = exception_mode
        # 1: the module's lean free run between stops; 0: every event traced.
        self.free_run_mode = free_run_mode
        self.breaks = {}          # number -> Breakpoint
        self._by_native = {}      # native id -> Breakpoint
        self.next_number = 1
        self.script = None
        self.main_modules = []
        self._resume = 'cont'
        self._until = None
        self._step_from = None
        self._last_exc = None
        self._sigint = None
        self._main_thread = thread.get_ident()
        self._started = False
        self._live = False

    # ------------------------------------------------------------ set-up

    def _init(self):
        qd.init(0, 0, 1, self.exception_mode, 1, self._idle, self._line, self._return,
                self._exception, self._quit, None, __builtin__.__import__)
        qd.set_free_run_mode(self.free_run_mode)
        # Leaving by sys.exit is how a program ends, not a fault to stop at.
        self._started = True
        self._set_all()

    def _set_all(self):
        qd.set_never_stop_excepts((SystemExit,))
        for bp in self.breakpoints():
            self._set_native(bp)
        self._live = True

    def _between_runs(self):
        # Between two runs the module holds no breakpoints and has not
        # started tracing: an import made by the debugger's own code would
        # otherwise start tracing again over its frames.
        for bp in self.breakpoints():
            if bp._native is not None:
                for t in qd.get_breaks(bp.file, bp.line):
                    if t[2] == bp._native:
                        bp.ignore = t[6]
                        bp.hits = bp._base_hits + t[7]
            bp._base_hits = bp.hits
            bp._native = None
        self._by_native.clear()
        self._live = False
        qd.reset()

    def set_exception_mode(self, mode):
        """NEVER_STOP, ALWAYS_STOP or UNHANDLED_STOP (the default)."""
        if mode not in (NEVER_STOP, ALWAYS_STOP, UNHANDLED_STOP):
            raise SessionError('no exception mode %r' % (mode,))
        self.exception_mode = mode
        if self._started:
            qd.set_exception_mode(mode)

    # ------------------------------------------------------------ breakpoints

    def add_break(self, path, line, temporary=False, cond=None, funcname=None):
        """A new breakpoint at an absolute file and line (see places.resolve).
        A condition that does not compile is refused."""
        if cond is not None:
            cond = cond.strip() or None
        if cond is not None:
            check_condition(cond)
        bp = Breakpoint(self.next_number, path, line, bool(temporary), cond, funcname)
        self.next_number += 1
        self.breaks[bp.number] = bp
        if self._live:
            self._set_native(bp)
        return bp

    def get_break(self, number):
        """The breakpoint of a number (an int or its text); SessionError
        when there is none."""
        try:
            number = int(number)
        except (TypeError, ValueError):
            raise SessionError('not a breakpoint number: %r' % (number,))
        bp = self.breaks.get(number)
        if bp is None:
            raise SessionError('no breakpoint %d' % number)
        return bp

    def breakpoints(self):
        """Every breakpoint, by number."""
        keys = self.breaks.keys()
        keys.sort()
        return [self.breaks[k] for k in keys]

    def breaks_at(self, path, line):
        return [bp for bp in self.breakpoints() if bp.file == path and bp.line == line]

    def clear_break(self, number):
        bp = self.get_break(number)
        del self.breaks[bp.number]
        self._rebuild(bp.file, bp.line)
        return bp

    def clear_all(self):
        cleared = self.breakpoints()
        self.breaks.clear()
        self._by_native.clear()
        if self._live:
            qd.clear_all_breaks()
        return cleared

    def set_enabled(self, number, enabled):
        bp = self.get_break(number)
        bp.enabled = bool(enabled)
        self._rebuild(bp.file, bp.line)
        return bp

    def set_ignore(self, number, count):
        bp = self.get_break(number)
        if count < 0:
            raise SessionError('an ignore count is 0 or more, not %d' % count)
        bp.ignore = count
        self._rebuild(bp.file, bp.line)
        return bp

    def set_condition(self, number, cond):
        """cond None or blank removes the condition."""
        bp = self.get_break(number)
        if cond is not None:
            cond = cond.strip() or None
        if cond is not None:
            check_condition(cond)
        bp.cond = cond
        self._rebuild(bp.file, bp.line)
        return bp

    def _set_native(self, bp):
        bp._native = qd.set_break(bp.file, bp.line, int(bp.enabled), int(bp.temporary),
                                  bp.cond, bp.ignore)
        self._by_native[bp._native] = bp

    def _rebuild(self, path, line):
        # The module changes breakpoints by place; one number at a shared
        # place is changed by setting the place's breakpoints anew.
        if not self._live:
            return
        for t in qd.get_breaks(path, line):
            bp = self._by_native.pop(t[2], None)
            if bp is not None:
                bp.ignore = t[6]
                bp.hits = bp._base_hits + t[7]
                bp._base_hits = bp.hits
        qd.clear_breaks(path, line)
        for bp in self.breaks_at(path, line):
            self._set_native(bp)

    def _take_changes(self, changes):
        # -> (breakpoints whose counts changed, temporary ones that fired)
        fired, changed = changes or ((), ())
        counted = []
        for t in changed:
            bp = self._by_native.get(t[2])
            if bp is not None:
                bp.ignore = t[6]
                bp.hits = bp._base_hits + t[7]
                counted.append(bp)
        deleted = []
        for native in fired:
            bp = self._by_native.pop(native, None)
            if bp is not None:
                bp.hits += 1
                self.breaks.pop(bp.number, None)
                deleted.append(bp)
        return counted, deleted

    # ------------------------------------------------------------ running

    def run_script(self, path, args=()):
        """Runs a script as __main__ (a module in sys.modules, so that
        pickling and unittest.main() find it), with sys.argv and sys.path[0]
        as the script would have them, and stops before its first line.
        Returns the outcome: ('finished', None), ('exit', status),
        ('quit', None), ('restart', None), or ('exception', exc_info) for
        an uncaught exception (the caller may hand it to post_mortem)."""
        path = os.path.abspath(path)
        code = places.compile_script(path)
        self.script = path
        old_main = sys.modules.get('__main__')
        old_argv, old_path0 = sys.argv, sys.path[0]
        main = enter_main(path, args)
        # Kept after the run, each run's: a module that goes away clears its
        # globals, which exit functions and threads of the program still use.
        self.main_modules.append(main)
        self._last_exc = None
        if not self._started:
            self._init()
        else:
            self._set_all()
        qd.stop()
        self._resume = 'step'
        self._arm_sigint(False)
        try:
            try:
                self._run_code(code, main.__dict__)
            except Restart:
                return ('restart', None)
            except Quit:
                return ('quit', None)
            except SystemExit, e:
                return ('exit', e.code)
            except:
                qd.stop_trace()
                return ('exception', sys.exc_info())
            return ('finished', None)
        finally:
            qd.stop_trace()
            self._between_runs()
            self._disarm_sigint()
            sys.argv = old_argv
            sys.path[0] = old_path0
            if old_main is not None:
                sys.modules['__main__'] = old_main

    def _run_code(self, code, globals_):
        # An empty depth range makes the script's frame the bottom frame;
        # start, run and stop share one line, so no line of this frame is
        # traced.
        qd.start_trace(ALL_DEPTHS, ALL_DEPTHS); exec code in globals_; qd.stop_trace()

    def set_trace(self, frame):
        """Starts debugging at the next line of `frame`, a caller of the
        function that calls this (quarneldb.set_trace)."""
        if qd.get_tracing() and self._started:
            # The package's frames pass on to the caller's line.
            self._resume = 'step'
            qd.stop()
            return
        self._init()
        depth = 0
        f = frame
        while f is not None:
            depth += 1
            f = f.f_back
        # The frames from the outermost to `frame`: the current frame is
        # `frame`, and the frames of this package above it are not traced.
        self._resume = 'next'
        self._arm_sigint(False)
        qd.start_trace(0, depth)
        qd.step_over()

    def post_mortem(self, exc_info):
        """Hands the front end a 'post_mortem' stop at the innermost frame
        of an uncaught exception's traceback; the program is over, so the
        commands only end it."""
        tb = exc_info[2]
        while tb.tb_next is not None:
            tb = tb.tb_next
        self.on_stop(Stop('post_mortem', tb.tb_frame, exc=exc_info))

    def end(self):
        """Ends the session: gives back sys.exitfunc and __import__."""
        if self._started:
            # An exit function the program installed (import atexit does)
            # stays; destroy would put back the one from before init.
            current = getattr(sys, 'exitfunc', None)
            qd.destroy()
            if current is not None and current is not qd.exitfunc:
                sys.exitfunc = current
            self._started = False

    # ------------------------------------------------------------ resuming

    def step(self):
        """Stop at the next line, in any function."""
        self._go('step', qd.step_into)

    def next(self):
        """Stop at the next line of this function (or of its caller)."""
        self._go('next', qd.step_over)

    def step_out(self, frame=None):
        """Stop when this function returns ('return' stop). Out of the
        bottom frame (the script's), it runs on to a breakpoint or the end,
        as there is no caller of the program to stop in."""
        if frame is not None and qd.is_botframe(frame):
            self._go('cont', qd.continue_run)
        else:
            self._go('return', qd.step_out)

    def cont(self):
        """Run until a breakpoint, an exception stop or Ctrl-C."""
        self._go('cont', qd.continue_run)

    def until(self, frame, line=None):
        """Stop at a line of this frame greater than the current one (or
        than `line`), or when it returns."""
        self._until = (frame, line or frame.f_lineno)
        self._go('until', qd.step_over)

    def quit(self):
        """Ends the program: raises Quit, to be let through by the front end."""
        qd.stop_trace()
        raise Quit()

    def restart(self):
        """Ends this run of the script: run_script returns ('restart', None)."""
        qd.stop_trace()
        raise Restart()

    def _go(self, how, command):
        self._resume = how
        if how != 'until':
            self._until = None
        command()
        self._arm_sigint(how == 'cont')

    def _arm_sigint(self, free):
        # A native method as the handler: it runs between two bytecodes with
        # no Python frame, so nothing of its own is traced, and makes the
        # next line stop. At a stop, the handler is the default one.
        # A handler the program installed itself is left alone; the
        # interpreter's own, and SIGINT ignored or at its default (as a
        # process started in the background inherits it), are replaced.
        if thread.get_ident() != self._main_thread:
            return
        old = signal.getsignal(signal.SIGINT)
        if self._sigint is None:
            if old not in (signal.default_int_handler, signal.SIG_IGN, signal.SIG_DFL, None):
                return
            self._sigint = (old,)
        elif old is not signal.default_int_handler and old is not qd.stop:
            return
        signal.signal(signal.SIGINT, qd.stop)

    def _disarm_sigint(self):
        if self._sigint is not None and thread.get_ident() == self._main_thread:
            old = self._sigint[0]
            if old is None:
                old = signal.SIG_DFL
            try:
                signal.signal(signal.SIGINT, old)
            except (ValueError, TypeError):
                pass
            self._sigint = None

    def at_prompt(self):
        """To be called by a front end before it reads input at a stop:
        Ctrl-C then raises KeyboardInterrupt in the front end's own code."""
        if self._sigint is not None and thread.get_ident() == self._main_thread and \
                signal.getsignal(signal.SIGINT) is qd.stop:
            signal.signal(signal.SIGINT, signal.default_int_handler)

    # ------------------------------------------------------------ frames

    def stack(self, frame):
        """The program's frames from the bottom one to `frame`, without the
        debugger's own."""
        frames = []
        f = frame
        while f is not None:
            if not is_own_frame(f):
                frames.append(f)
            if qd.is_botframe(f):
                break
            f = f.f_back
        frames.reverse()
        return frames

    def traceback_stack(self, tb):
        """(frame, line) of each entry of a traceback, without the
        debugger's own frames."""
        out = []
        while tb is not None:
            if not is_own_frame(tb.tb_frame):
                out.append((tb.tb_frame, tb.tb_lineno))
            tb = tb.tb_next
        return out

    def frame_file(self, frame):
        try:
            return qd.get_frame_file(frame)
        except Exception:
            return os.path.abspath(frame.f_code.co_filename)

    # ------------------------------------------------------------ callbacks

    def _idle(self):
        pass

    def _quit(self):
        pass

    def _pass_on(self, frame, kind):
        # A stop in the debugger's own frames: the runner's frame means the
        # program is over; any other frame of the package steps on.
        if frame.f_code is self._run_code.im_func.func_code:
            qd.stop_trace()
        elif kind == 'line':
            qd.step_out()
        else:
            qd.step_into()

    def _line(self, frame, changes):
        counted, deleted = self._take_changes(changes)
        if is_own_frame(frame):
            return self._pass_on(frame, 'line')
        here = [bp for bp in counted + deleted if bp.line == frame.f_lineno]
        if self._until is not None and not here:
            uframe, uline = self._until
            if frame is uframe and frame.f_lineno <= uline:
                qd.step_over()
                return
        kind = 'line'
        if self._interrupted(frame, here):
            kind = 'interrupt'
        self._stopped(Stop(kind, frame, hit=here, deleted=deleted))

    def _interrupted(self, frame, here):
        # A stop that neither a breakpoint nor the last command explains came
        # from Ctrl-C: in a free run, or in a function called by the frame
        # that next, until or return was given in (those stop only in it or
        # in its callers).
        if here:
            return False
        if self._resume == 'cont':
            return True
        if self._resume in ('next', 'until', 'return') and frame is not self._step_from:
            f = frame.f_back
            while f is not None:
                if f is self._step_from:
                    return True
                f = f.f_back
        return False

    def _return(self, frame, changes):
        counted, deleted = self._take_changes(changes)
        if is_own_frame(frame):
            return self._pass_on(frame, 'return')
        kind = 'return'
        if self._interrupted(frame, ()):
            kind = 'interrupt'
        self._stopped(Stop(kind, frame, retval=qd.get_return_value(), deleted=deleted))

    def _exception(self, frame, exc, changes):
        counted, deleted = self._take_changes(changes)
        if is_own_frame(frame):
            return self._pass_on(frame, 'exception')
        # One exception comes in each frame it passes through, with the same
        # value: it is shown once, where it is first seen.
        last = self._last_exc
        if last is not None and last[0] is exc[0] and last[1] is exc[1]:
            return
        self._last_exc = (exc[0], exc[1])
        self._stopped(Stop('exception', frame, exc=tuple(exc), deleted=deleted))

    def _stopped(self, stop):
        self._until = None
        self._resume = None
        self._step_from = stop.frame
        self.at_prompt()
        self.on_stop(stop)
        if self._resume is None:
            self.cont()


def check_condition(cond):
    """Refuses a condition that does not compile, with the compiler's reason."""
    try:
        compile(cond, '<condition>', 'eval')
    except SyntaxError, e:
        raise SessionError('condition does not compile: %s' % (e.msg or e,))
    except (TypeError, ValueError), e:
        raise SessionError('condition does not compile: %s' % e)
