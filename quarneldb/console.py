"""The console: pdb's commands, abbreviations and messages on a Session.

Differences from pdb, kept on purpose (`help differences` says so too):
breakpoint places are checked when set (the file exists, the line has code),
conditions are compiled when set, Ctrl-C in a free run stops the program
and at the prompt stays in the debugger, the script is a real __main__
module, `!` and plain statements write function locals back, exceptions
stop only where no handler will catch them, and only the thread that
started tracing stops.
"""
import linecache
import os
import pprint
import repr as reprlib
import sys
import traceback
import types

from quarneldb import places
from quarneldb.session import Session, SessionError, Restart, is_own_frame

PROMPT = '(qdb) '

_saferepr = reprlib.Repr()
_saferepr.maxstring = 100
_saferepr.maxother = 100


class CommandError(Exception):
    """A refused command; printed as '*** reason'."""


def exc_name(exc_type):
    if isinstance(exc_type, str):
        return exc_type
    return getattr(exc_type, '__name__', str(exc_type))


def exc_text(exc_type, value):
    """The value of an exception as the user reads it; values come
    unnormalised (a string, a tuple, None) as well as instances."""
    if isinstance(exc_type, str):
        if value is None:
            return ''
        return _saferepr.repr(value)
    if isinstance(value, BaseException) or (isinstance(exc_type, type) and
                                            isinstance(value, exc_type)):
        try:
            return str(value)
        except Exception:
            return _saferepr.repr(value)
    try:
        if value is None:
            inst = exc_type()
        elif isinstance(value, tuple):
            inst = exc_type(*value)
        else:
            inst = exc_type(value)
        return str(inst)
    except Exception:
        return _saferepr.repr(value)


# Command names, pdb's abbreviations and aliases first.
COMMANDS = [
    (('h', 'help'), 'help [COMMAND]: the commands, or one command\'s use; '
                    '"help differences" says how this debugger differs from pdb'),
    (('w', 'where', 'bt'), 'where: the stack, innermost frame last; > marks the current one'),
    (('d', 'down'), 'down [COUNT]: move to a newer frame'),
    (('u', 'up'), 'up [COUNT]: move to an older frame'),
    (('b', 'break'), 'break [PLACE [, CONDITION]]: set a breakpoint at FILE:LINE, LINE, '
                     'FUNCTION or FILE:FUNCTION; no place lists the breakpoints'),
    (('tbreak',), 'tbreak [PLACE [, CONDITION]]: a breakpoint deleted when it first stops'),
    (('cl', 'clear'), 'clear [NUMBER ...|FILE:LINE]: delete breakpoints; none named: all, '
                      'after asking'),
    (('disable',), 'disable NUMBER ...: disable breakpoints'),
    (('enable',), 'enable NUMBER ...: enable breakpoints'),
    (('condition',), 'condition NUMBER [CONDITION]: stop only if CONDITION is true; none '
                     'removes it'),
    (('ignore',), 'ignore NUMBER [COUNT]: pass breakpoint NUMBER by COUNT times'),
    (('commands',), 'commands [NUMBER]: commands to run when a breakpoint stops, one a line, '
                    'ended by "end"; "silent" hides the stop'),
    (('s', 'step'), 'step: stop at the next line, in any function'),
    (('n', 'next'), 'next: stop at the next line of this function'),
    (('unt', 'until'), 'until [LINE]: stop at a line after this one (or after LINE) of this '
                       'function, or when it returns'),
    (('r', 'return'), 'return: stop when this function returns'),
    (('c', 'cont', 'continue'), 'continue: run until a breakpoint, an exception stop or Ctrl-C'),
    (('j', 'jump'), 'jump LINE: make LINE the next line run (innermost frame only)'),
    (('l', 'list'), 'list [FIRST[, LAST]]: source lines; "list" again goes on'),
    (('a', 'args'), 'args: the current function\'s arguments'),
    (('p',), 'p EXPRESSION: the value of an expression'),
    (('pp',), 'pp EXPRESSION: the value, pretty-printed'),
    (('whatis',), 'whatis EXPRESSION: the type of the value'),
    (('rv', 'retval'), 'retval: the value being returned at a --Return-- stop'),
    (('alias',), 'alias [NAME [COMMAND]]: list, show or define an alias; %1.. and %* are '
                 'its arguments'),
    (('unalias',), 'unalias NAME: delete an alias'),
    (('debug',), 'debug CODE: (not available: one program is debugged at a time)'),
    (('run', 'restart'), 'restart: start the program again, keeping the breakpoints'),
    (('q', 'quit', 'exit'), 'quit: end the program and the debugger'),
    (('!',), '!STATEMENT: run a statement in the current frame (a line that is no command '
             'runs too); names set in a function are written back to it'),
]

DIFFERENCES = '''\
Where this debugger differs from pdb:
  - a breakpoint's place is checked when it is set (the file exists, the line
    has code) and its condition is compiled then;
  - breakpoints bind to modules as they are imported, also through symlinks;
  - Ctrl-C while the program runs stops it where it is ("interrupted"); at
    the prompt it stays in the debugger;
  - the script runs as a real __main__ module (pickling, unittest.main());
  - variables set with ! or a statement are written back into the function;
  - exceptions stop only where no handler will catch them, at the raise;
  - stepping into a function stops at its first line: there is no --Call--
    stop, and a breakpoint on a function is set on the first line of its body;
  - `debug` is not available: one program is debugged at a time;
  - only the thread that started tracing stops; other threads run freely.'''

RESUMING = ('step', 'next', 'until', 'return', 'continue', 'jump', 'quit', 'restart')


class Console(object):

    def __init__(self, stdin=None, stdout=None, echo=None):
        self.stdin = stdin or sys.stdin
        self.out = stdout or sys.stdout
        if echo is None:
            echo = not (hasattr(self.stdin, 'isatty') and self.stdin.isatty())
        self.echo = echo
        if self.stdin is sys.stdin and not echo:
            try:
                import readline   # line editing and history, where built
            except ImportError:
                pass
        self.session = Session(self.on_stop)
        self.names = {}
        for names, text in COMMANDS:
            canonical = [n for n in names if hasattr(self, 'do_' + n)]
            for n in names:
                if canonical:
                    self.names[n] = canonical[0]
        self.aliases = {}
        self.bp_commands = {}     # number -> (lines, silent)
        self.queue = []
        self.last_command = ''
        self.rc_lines = []
        self.quitting = False
        self._reset_stop()

    # ------------------------------------------------------------ output

    def say(self, text=''):
        self.out.write(text + '\n')
        self.out.flush()

    def error(self, text):
        self.say('*** ' + text)

    def shown(self, path):
        return path

    def entry(self, frame, lineno=None, retval=None, has_retval=False):
        if lineno is None:
            lineno = frame.f_lineno
        path = self.session.frame_file(frame)
        name = frame.f_code.co_name
        if name == '?':
            name = '<module>'
        text = '%s(%d)%s()' % (self.shown(path), lineno, name)
        if has_retval:
            text = text + '->' + _saferepr.repr(retval)
        source = linecache.getline(path, lineno)
        if source:
            text = text + '\n-> ' + source.strip()
        return text

    def print_entry(self, index):
        frame, lineno = self.stack[index]
        mark = '  '
        if index == self.index:
            mark = '> '
        has_retval = index == len(self.stack) - 1 and self.stop is not None and \
            self.stop.kind == 'return'
        retval = None
        if has_retval:
            retval = self.stop.retval
        self.say(mark + self.entry(frame, lineno, retval, has_retval))

    # ------------------------------------------------------------ stops

    def _reset_stop(self):
        self.stop = None
        self.stack = []
        self.index = 0
        self.locals_cache = {}
        self.list_next = None

    def on_stop(self, stop):
        self.stop = stop
        self.locals_cache = {}
        self.list_next = None
        if stop.kind == 'post_mortem':
            self.stack = self.session.traceback_stack(stop.exc[2])
            if not self.stack:
                self.stack = [(stop.frame, stop.frame.f_lineno)]
        else:
            self.stack = [(f, f.f_lineno) for f in self.session.stack(stop.frame)]
        self.index = len(self.stack) - 1
        for bp in stop.deleted:
            self.say('Deleted breakpoint %d' % bp.number)
        if stop.kind == 'return':
            self.say('--Return--')
        elif stop.kind == 'interrupt':
            self.say('interrupted')
        elif stop.kind == 'exception':
            exc_type, value = stop.exc[0], stop.exc[1]
            text = exc_text(exc_type, value)
            if text:
                self.say('%s: %s' % (exc_name(exc_type), text))
            else:
                self.say(exc_name(exc_type))
        silent = False
        for bp in stop.hit + stop.deleted:
            if bp.number in self.bp_commands:
                lines, silent = self.bp_commands[bp.number]
                if not silent:
                    self.print_entry(self.index)
                for line in lines:
                    if self.run_line(line):
                        self._reset_stop()
                        return
                silent = True
                break
        if not silent:
            self.print_entry(self.index)
        if self.rc_lines:
            lines, self.rc_lines = self.rc_lines, []
            for line in lines:
                if self.run_line(line):
                    self._reset_stop()
                    return
        self.command_loop()
        self._reset_stop()

    def read_line(self, prompt):
        """A line without its end, or None at the end of input."""
        self.session.at_prompt()
        while True:
            try:
                if self.stdin is sys.stdin and not self.echo:
                    try:
                        line = raw_input(prompt)
                    except EOFError:
                        self.say()
                        return None
                    return line
                self.out.write(prompt)
                self.out.flush()
                line = self.stdin.readline()
                if not line:
                    self.say()
                    return None
                line = line.rstrip('\r\n')
                if self.echo:
                    self.say(line)
                return line
            except KeyboardInterrupt:
                self.say()
                self.say('--KeyboardInterrupt-- (the program waits; "quit" ends it)')

    def command_loop(self):
        while True:
            if self.queue:
                line = self.queue.pop(0)
            else:
                line = self.read_line(PROMPT)
                if line is None:
                    line = 'quit'
            try:
                if self.run_line(line):
                    return
            except KeyboardInterrupt:
                # Ctrl-C while a command runs ends the command, not the
                # program.
                self.say()
                self.say('--KeyboardInterrupt--')

    # ------------------------------------------------------------ parsing

    def run_line(self, line):
        """Runs one command line; True when the program is to go on."""
        if not line.strip():
            line = self.last_command
            if not line:
                return False
        else:
            self.last_command = line
        line = self.expand_alias(line)
        if not line.lstrip().startswith('alias'):
            cut = line.find(';;')
            if cut >= 0:
                self.queue.insert(0, line[cut + 2:].lstrip())
                line = line[:cut].rstrip()
        return self.run_command(line)

    def expand_alias(self, line):
        seen = {}
        args = line.split()
        while args and args[0] in self.aliases and args[0] not in seen:
            seen[args[0]] = 1
            line = self.aliases[args[0]]
            for i in range(1, len(args)):
                line = line.replace('%' + str(i), args[i])
            line = line.replace('%*', ' '.join(args[1:]))
            args = line.split()
        return line

    def run_command(self, line):
        line = line.strip()
        if line.startswith('!'):
            self.do_statement(line[1:])
            return False
        i = 0
        while i < len(line) and (line[i].isalnum() or line[i] == '_'):
            i += 1
        word, rest = line[:i], line[i:].strip()
        name = self.names.get(word)
        if name is None:
            self.do_statement(line, unknown=word)
            return False
        if self.stop is not None and self.stop.kind == 'post_mortem' and \
                name in ('step', 'next', 'until', 'return', 'continue'):
            # The program is over: going on restarts it.
            return True
        try:
            return bool(getattr(self, 'do_' + name)(rest))
        except (CommandError, SessionError, places.PlaceError), e:
            self.error(str(e))
            return False
        except Exception, e:
            # Whatever a command trips over stays in the debugger: the
            # program must not see it.
            self.error('%s failed: %s: %s' % (name, e.__class__.__name__, e))
            return False

    # ------------------------------------------------------------ frames

    def frame(self):
        return self.stack[self.index][0]

    def frame_locals(self):
        # Read once per frame and stop: each read of f_locals refreshes it
        # from the fast locals and would wipe an edit not yet written back.
        f = self.frame()
        d = self.locals_cache.get(id(f))
        if d is None:
            d = f.f_locals
            self.locals_cache[id(f)] = d
        return d

    def evaluate(self, text):
        if not text.strip():
            raise CommandError('an expression is needed')
        try:
            return eval(text, self.frame().f_globals, self.frame_locals())
        except:
            t, v = sys.exc_info()[:2]
            raise CommandError('%s: %s' % (exc_name(t), exc_text(t, v)))

    # ------------------------------------------------------------ commands

    def do_help(self, arg):
        arg = arg.strip()
        if arg == 'differences':
            self.say(DIFFERENCES)
            return
        if arg:
            name = self.names.get(arg, arg)
            for names, text in COMMANDS:
                if name in names or arg in names:
                    self.say(', '.join(names) + ' -- ' + text)
                    return
            raise CommandError('no help on %r' % arg)
        self.say('Commands (abbreviations first); "help COMMAND" tells more:')
        for names, text in COMMANDS:
            self.say('  %-22s %s' % (', '.join(names), text.split(':')[0]))
        self.say('An empty line repeats the last command; ";;" separates commands.')
        self.say('Ctrl-C while the program runs stops it; "help differences" compares with pdb.')

    def do_where(self, arg):
        for i in range(len(self.stack)):
            self.print_entry(i)

    def _move(self, arg, step):
        count = 1
        if arg.strip():
            try:
                count = int(arg)
            except ValueError:
                raise CommandError('not a count: %r' % arg.strip())
            if count < 1:
                raise CommandError('the count is 1 or more')
        target = self.index + step * count
        if target < 0:
            if self.index == 0:
                raise CommandError('Oldest frame')
            target = 0
        if target >= len(self.stack):
            if self.index == len(self.stack) - 1:
                raise CommandError('Newest frame')
            target = len(self.stack) - 1
        self.index = target
        self.list_next = None
        self.print_entry(self.index)

    def do_up(self, arg):
        self._move(arg, -1)

    def do_down(self, arg):
        self._move(arg, 1)

    def _place(self, arg):
        # PLACE [, CONDITION] or PLACE [CONDITION]
        cond = None
        comma = arg.find(',')
        if comma >= 0:
            place, cond = arg[:comma].strip(), arg[comma + 1:].strip()
        else:
            parts = arg.split(None, 1)
            place = parts[0]
            if len(parts) > 1:
                cond = parts[1]
        frame_file = None
        frame_globals = {}
        if self.stack:
            frame_file = self.session.frame_file(self.frame())
            frame_globals = self.frame().f_globals
        elif self.session.script:
            frame_file = self.session.script
        script_dir = None
        if self.session.script:
            script_dir = os.path.dirname(self.session.script)
        path, line, funcname = places.resolve(place, frame_file, frame_globals, script_dir)
        return path, line, funcname, cond

    def do_break(self, arg, temporary=False):
        if not arg.strip():
            return self.list_breaks()
        path, line, funcname, cond = self._place(arg)
        bp = self.session.add_break(path, line, temporary, cond, funcname)
        kind = 'Breakpoint'
        if temporary:
            kind = 'Temporary breakpoint'
        text = '%s %d at %s:%d' % (kind, bp.number, self.shown(path), line)
        if bp.cond:
            text = text + ' if ' + bp.cond
        self.say(text)

    def do_tbreak(self, arg):
        if not arg.strip():
            raise CommandError('tbreak needs a place: FILE:LINE, LINE or FUNCTION')
        self.do_break(arg, True)

    def list_breaks(self):
        bps = self.session.breakpoints()
        if not bps:
            self.say('No breakpoints')
            return
        self.say('Num Type         Disp Enb   Where')
        for bp in bps:
            disp = ('keep ', 'del  ')[bp.temporary] + ('no   ', 'yes  ')[bp.enabled]
            where = '%s:%d' % (self.shown(bp.file), bp.line)
            if bp.funcname:
                where = where + ' (%s)' % bp.funcname
            self.say('%-4dbreakpoint   %sat %s' % (bp.number, disp, where))
            if bp.cond:
                self.say('\tstop only if %s' % bp.cond)
            if bp.ignore:
                self.say('\tignore next %d hits' % bp.ignore)
            if bp.hits:
                self.say('\tbreakpoint already hit %d time%s' % (bp.hits, ('s', '')[bp.hits == 1]))

    def _numbers(self, arg, what):
        nums = arg.split()
        if not nums:
            raise CommandError('%s needs breakpoint numbers' % what)
        bps = [self.session.get_break(n) for n in nums]   # all checked first
        return bps

    def do_clear(self, arg):
        arg = arg.strip()
        if not arg:
            line = self.read_line('Clear all breaks? ')
            if line is not None and line.strip().lower() in ('y', 'yes'):
                for bp in self.session.clear_all():
                    self.say('Deleted breakpoint %d' % bp.number)
            return
        if ':' in arg:
            path, line, funcname, cond = self._place(arg)
            bps = self.session.breaks_at(path, line)
            if not bps:
                raise CommandError('There is no breakpoint at %s:%d' % (self.shown(path), line))
        else:
            bps = self._numbers(arg, 'clear')
        for bp in bps:
            self.session.clear_break(bp.number)
            self.say('Deleted breakpoint %d' % bp.number)

    def do_disable(self, arg):
        for bp in self._numbers(arg, 'disable'):
            self.session.set_enabled(bp.number, False)
            self.say('Disabled breakpoint %d' % bp.number)

    def do_enable(self, arg):
        for bp in self._numbers(arg, 'enable'):
            self.session.set_enabled(bp.number, True)
            self.say('Enabled breakpoint %d' % bp.number)

    def do_condition(self, arg):
        parts = arg.split(None, 1)
        if not parts:
            raise CommandError('condition needs a breakpoint number')
        cond = None
        if len(parts) > 1:
            cond = parts[1]
        bp = self.session.set_condition(parts[0], cond)
        if bp.cond:
            self.say('New condition of breakpoint %d: %s' % (bp.number, bp.cond))
        else:
            self.say('Breakpoint %d is now unconditional.' % bp.number)

    def do_ignore(self, arg):
        parts = arg.split()
        if not parts or len(parts) > 2:
            raise CommandError('ignore NUMBER [COUNT]')
        count = 0
        if len(parts) == 2:
            try:
                count = int(parts[1])
            except ValueError:
                raise CommandError('not a count: %r' % parts[1])
        bp = self.session.set_ignore(parts[0], count)
        if count > 0:
            self.say('Will ignore next %d crossing%s of breakpoint %d.' %
                     (count, ('s', '')[count == 1], bp.number))
        else:
            self.say('Will stop next time breakpoint %d is reached.' % bp.number)

    def do_commands(self, arg):
        if arg.strip():
            bp = self.session.get_break(arg.strip())
        else:
            bps = self.session.breakpoints()
            if not bps:
                raise CommandError('no breakpoint to give commands to')
            bp = bps[-1]
        lines = []
        silent = False
        while True:
            line = self.read_line('(com) ')
            if line is None:
                break
            word = line.strip().split(' ', 1)[0]
            if word == 'end':
                break
            if word == 'silent':
                silent = True
                continue
            lines.append(line.strip())
            if self.names.get(word) in RESUMING:
                break
        self.bp_commands[bp.number] = (lines, silent)

    def _live(self, what):
        if self.stop is None or self.stop.kind == 'post_mortem':
            raise CommandError('%s: the program is not running' % what)

    def do_step(self, arg):
        self._live('step')
        self.session.step()
        return True

    def do_next(self, arg):
        self._live('next')
        self.session.next()
        return True

    def do_return(self, arg):
        self._live('return')
        self.session.step_out(self.stop.frame)
        return True

    def do_continue(self, arg):
        self._live('continue')
        self.session.cont()
        return True

    def do_until(self, arg):
        self._live('until')
        line = None
        if arg.strip():
            try:
                line = int(arg)
            except ValueError:
                raise CommandError('not a line number: %r' % arg.strip())
        self.session.until(self.frame(), line)
        return True

    def do_jump(self, arg):
        self._live('jump')
        if self.index != len(self.stack) - 1:
            raise CommandError('You can only jump within the innermost frame')
        if self.stop.kind != 'line' and self.stop.kind != 'interrupt':
            raise CommandError('jump works only at a line stop')
        try:
            line = int(arg)
        except ValueError:
            raise CommandError("The 'jump' command requires a line number.")
        frame = self.frame()
        old = frame.f_trace
        # The interpreter lets only a line trace function move a frame.
        frame.f_trace = self.jump
        try:
            try:
                frame.f_lineno = line
            except ValueError, e:
                raise CommandError('Jump failed: %s' % e)
        finally:
            frame.f_trace = old
        self.stack[self.index] = (frame, line)
        self.print_entry(self.index)

    def jump(self, *args):
        return None

    def do_list(self, arg):
        frame, lineno = self.stack[self.index]
        path = self.session.frame_file(frame)
        arg = arg.strip()
        last = None
        if arg:
            try:
                nums = [int(x) for x in arg.split(',')]
            except ValueError:
                raise CommandError('list [FIRST[, LAST]]: not a line number in %r' % arg)
            if len(nums) > 2:
                raise CommandError('list [FIRST[, LAST]]')
            first = nums[0]
            if len(nums) == 2:
                last = nums[1]
                if last < first:
                    last = first + last   # a count, as pdb takes it
            else:
                first = max(1, first - 5)
        elif self.list_next is not None:
            first = self.list_next
        else:
            first = max(1, lineno - 5)
        if last is None:
            last = first + 10
        marks = {}
        for bp in self.session.breakpoints():
            if bp.file == path:
                marks[bp.line] = 1
        for n in range(first, last + 1):
            text = linecache.getline(path, n)
            if not text:
                self.say('[EOF]')
                break
            s = repr(n).rjust(3)
            if len(s) < 4:
                s = s + ' '
            s = s + ('B' if n in marks else ' ')
            if n == lineno:
                s = s + '->'
            self.say(s + '\t' + text.rstrip('\r\n'))
        self.list_next = last + 1

    def do_args(self, arg):
        frame = self.frame()
        code = frame.f_code
        n = code.co_argcount
        if code.co_flags & 4:
            n = n + 1
        if code.co_flags & 8:
            n = n + 1
        local_vars = self.frame_locals()
        for name in code.co_varnames[:n]:
            if name in local_vars:
                self.say('%s = %s' % (name, _saferepr.repr(local_vars[name])))
            else:
                self.say('%s = *** undefined ***' % name)

    def do_p(self, arg):
        self.say(repr(self.evaluate(arg)))

    def do_pp(self, arg):
        self.say(pprint.pformat(self.evaluate(arg)).rstrip('\n'))

    def do_whatis(self, arg):
        value = self.evaluate(arg)
        if hasattr(value, 'im_func'):
            self.say('Method %s' % value.im_func.func_name)
        elif hasattr(value, 'func_code'):
            self.say('Function %s' % value.func_name)
        elif isinstance(value, (type, types.ClassType)):
            self.say('Class %s.%s' % (value.__module__, value.__name__))
        else:
            self.say(repr(type(value)))

    def do_retval(self, arg):
        if self.stop is None or self.stop.kind != 'return':
            raise CommandError('retval: not at a --Return-- stop')
        self.say(repr(self.stop.retval))

    def do_alias(self, arg):
        parts = arg.split(None, 1)
        if not parts:
            keys = self.aliases.keys()
            keys.sort()
            for k in keys:
                self.say('%s = %s' % (k, self.aliases[k]))
            return
        if len(parts) == 1:
            if parts[0] not in self.aliases:
                raise CommandError('no alias %s' % parts[0])
            self.say('%s = %s' % (parts[0], self.aliases[parts[0]]))
            return
        if parts[0] in ('alias', 'unalias'):
            raise CommandError('%s cannot be an alias' % parts[0])
        self.aliases[parts[0]] = parts[1]

    def do_unalias(self, arg):
        name = arg.strip()
        if not name:
            raise CommandError('unalias NAME')
        if name not in self.aliases:
            raise CommandError('no alias %s' % name)
        del self.aliases[name]

    def do_debug(self, arg):
        raise CommandError('debug: not available: the tracer debugs one program at a time')

    def do_restart(self, arg):
        if self.stop is not None and self.stop.kind == 'post_mortem':
            raise Restart()
        self.session.restart()

    def do_quit(self, arg):
        self.quitting = True
        if self.stop is not None and self.stop.kind == 'post_mortem':
            return True
        self.session.quit()

    def do_statement(self, text, unknown=None):
        if not self.stack:
            raise CommandError('no frame to run %r in' % text)
        try:
            code = compile(text + '\n', '<stdin>', 'single')
        except SyntaxError, e:
            if unknown is not None:
                self.error('unknown command %r (help lists the commands)' % unknown)
            else:
                self.error('SyntaxError: %s' % e.msg)
            return
        frame = self.frame()
        local_vars = self.frame_locals()
        try:
            exec code in frame.f_globals, local_vars
        except:
            t, v = sys.exc_info()[:2]
            if unknown and t is NameError and str(v).find("'%s'" % unknown) >= 0:
                self.error('unknown command %r (help lists the commands)' % unknown)
            else:
                self.error('%s: %s' % (exc_name(t), exc_text(t, v)))
            return
        if local_vars is not frame.f_globals:
            import quarnel25pydebug
            quarnel25pydebug.locals_to_fast(frame)

    # ------------------------------------------------------------ running

    def read_rc(self, files):
        """Queues the commands of each rc file for the first stop. A file
        someone else could have written (another owner, or writable by group
        or others) runs statements in the program: it is passed over, with a
        warning on stderr."""
        for path in files:
            try:
                f = open(path)
            except IOError:
                continue
            st = os.fstat(f.fileno())
            if st.st_uid != os.getuid() or st.st_mode & 022:
                f.close()
                sys.stderr.write('quarneldb: not reading %s: it is writable by others '
                                 'than you\n' % path)
                continue
            try:
                for line in f:
                    line = line.rstrip('\r\n')
                    if line.strip() and not line.lstrip().startswith('#'):
                        self.rc_lines.append(line)
            finally:
                f.close()

    def run(self, path, args):
        """Debugs the script until the user quits, restarting it when it
        ends; returns the exit status of the debugger."""
        global _active
        _active = self
        try:
            while not self.quitting:
                outcome, value = self.session.run_script(path, args)
                if outcome == 'restart':
                    self.say('Restarting %s' % path)
                    continue
                if outcome == 'quit':
                    break
                if outcome == 'finished':
                    self.say('The program finished and will be restarted')
                elif outcome == 'exit':
                    self.say('The program exited via sys.exit(). Exit status: %s' % (value,))
                elif outcome == 'exception':
                    self.post_mortem(value)
                    if self.quitting:
                        break
                    self.say('Post mortem debugger finished. The %s will be restarted' % path)
        finally:
            self.session.end()
            _active = None
        return 0

    def post_mortem(self, exc_info):
        t, v, tb = exc_info
        while tb is not None and is_own_frame(tb.tb_frame):
            tb = tb.tb_next
        self.out.write(''.join(traceback.format_exception(t, v, tb)))
        self.say('Uncaught exception. Entering post mortem debugging')
        self.say("Running 'cont' or 'step' will restart the program")
        try:
            self.session.post_mortem((t, v, tb or exc_info[2]))
        except Restart:
            pass


# The console whose session holds the tracer: the one debugging a script,
# or the one set_trace made. There is one tracer per process.
_active = None


def set_trace(frame):
    """Starts the console at the next line of `frame` (in the session that
    runs already, if any)."""
    global _active
    if _active is None:
        _active = Console(*command_streams(None, None))
    _active.session.set_trace(frame)


def post_mortem(tb=None):
    if tb is None:
        tb = sys.exc_info()[2]
    if tb is None:
        raise ValueError('no traceback given and no exception being handled')
    console = Console(*command_streams(None, None))
    t, v = sys.exc_info()[:2]
    console.session.post_mortem((t, v, tb))


def command_streams(path, fd):
    """(input, output) of the console: a file or descriptor given, else the
    terminal: standard input when it is one, else /dev/tty when the
    process has one, else standard input."""
    if path == '-':
        return sys.stdin, sys.stdout
    if path is not None:
        return open(path), sys.stdout
    if fd is not None:
        return os.fdopen(fd, 'r'), sys.stdout
    if hasattr(sys.stdin, 'isatty') and sys.stdin.isatty():
        return sys.stdin, sys.stdout
    try:
        return open('/dev/tty'), sys.stdout
    except (IOError, OSError):
        return sys.stdin, sys.stdout
