"""The debuggee side of the debug adapter: runs a program under the native
module and serves the debug protocol for it over a socket.

    python2.5 -m quarneldb.agent --listen [HOST:]PORT [--wait] [--every-event] SCRIPT [ARGS...]
    python2.5 -m quarneldb.agent --connect HOST:PORT [--every-event] SCRIPT [ARGS...]

With --listen the agent serves editors that attach (one at a time; the
address is 127.0.0.1 unless a host is given) and copies the program's output
to them; the program starts at once, or with --wait once an editor has
attached and finished its configuration. With --connect (how the adapter's
launch starts it) it connects to the adapter, proves itself with the token
in QUARNELDB_TOKEN, and runs the program once the editor is configured; its
output goes through the pipes the adapter reads.

Threads: the program runs in the main thread, which is the one traced; its
callbacks publish a stop and wait. A service thread reads the connection and
answers every request, also while the program is stopped (its frames hold
still then) or running (breakpoints, threads, pause). Pause asks the module
to stop at the next line (`request_stop`, made for calls from other threads),
which the running thread reaches at its next line of Python code.

Between stops the program runs lean (only frames whose code holds a
breakpoint run with the trace function; see docs/lean.md); --every-event, or
the launch argument "everyEvent": true, traces every event instead.
"""
import __builtin__
import linecache
import os
import re
import socket
import sys
import thread
import traceback
import types

import quarnel25pydebug as qd
from quarneldb import dapjson, dapwire, places, session

ALL_DEPTHS = 0xffffff
NEVER_STOP, ALWAYS_STOP, UNHANDLED_STOP = 0, 1, 2
REPR_LIMIT = 1000
PAGE_LIMIT = 1000          # children given at once to a client that does not page

_here = os.path.abspath(__file__)
if _here.endswith('.pyc') or _here.endswith('.pyo'):
    _here = _here[:-1]
PACKAGE_DIR = os.path.dirname(_here)
OWN_FILES = (_here, os.path.join(os.path.dirname(_here), 'dapwire.py'),
             os.path.join(os.path.dirname(_here), 'dapjson.py'))


class Terminated(BaseException):
    """Raised in the program to end it; not an Exception, so that the
    program's `except Exception` clauses let it through."""


class RequestError(Exception):
    pass


def source_file(path):
    if path.endswith('.pyc') or path.endswith('.pyo'):
        return path[:-1]
    return path


def fs_path(text):
    if isinstance(text, unicode):
        text = text.encode(sys.getfilesystemencoding() or 'utf-8')
    return os.path.abspath(text)


def code_lines(path):
    """The lines of a file that hold code (where a breakpoint can stop), or
    a string saying why there are none."""
    try:
        code = places.compile_script(path)
    except IOError, e:
        return 'cannot read %s: %s' % (path, e.strerror)
    except SyntaxError, e:
        return 'syntax error in %s at line %s' % (os.path.basename(path), e.lineno)
    except (TypeError, ValueError), e:
        return 'cannot compile %s: %s' % (os.path.basename(path), e)
    lines = {}
    places.line_starts(code, lines)
    return lines


_HIT = re.compile(r'^\s*(>=|<=|==|=|>|<|%)?\s*(\d+)\s*$')


def parse_hit_condition(text):
    """N or ==N: the Nth stop only; >=N, >N, <N, <=N; %N: every Nth."""
    m = _HIT.match(text)
    if m is None:
        return None
    op, n = m.group(1) or '==', int(m.group(2))
    if op == '%' and n == 0:
        return None
    return op, n


def hit_passes(test, count):
    op, n = test
    if op == '>=':
        return count >= n
    if op in ('==', '='):
        return count == n
    if op == '>':
        return count > n
    if op == '<':
        return count < n
    if op == '<=':
        return count <= n
    return count % n == 0


def json_kind(kind):
    """A Python type as the protocol's JSON names it."""
    for kinds, name in (((bool,), 'a boolean'), ((int, long, float), 'a number'),
                        ((unicode, str), 'a string'), ((dict,), 'an object'),
                        ((list,), 'an array'), ((type(None),), 'null')):
        if issubclass(kind, kinds):
            return name
    return kind.__name__


def quoted(text):
    """A name or word from the editor, as error messages show it."""
    if isinstance(text, unicode):
        text = text.encode('utf-8')
    return repr(text)


def safe_repr(value):
    try:
        text = repr(value)
    except Exception, e:
        text = '<repr failed: %s>' % exception_text(e.__class__, e)
    if len(text) > REPR_LIMIT:
        text = text[:REPR_LIMIT] + '...'
    return text


def type_name(value):
    if isinstance(value, types.InstanceType):
        return value.__class__.__name__
    return type(value).__name__


def exception_name(exc_type):
    if isinstance(exc_type, str):
        return exc_type       # a string exception
    return getattr(exc_type, '__name__', str(exc_type))


def exception_text(exc_type, value):
    name = exception_name(exc_type)
    if value is None:
        return name
    try:
        if isinstance(value, tuple):
            text = ', '.join([repr(v) for v in value])
        else:
            text = str(value)
    except Exception:
        text = '<unprintable value>'
    if not text:
        return name
    return '%s: %s' % (name, text)


def named(exc_type, names):
    """Whether the exception type, or a class it derives from, has one of
    the names (Class or module.Class); a string exception is its text."""
    if not names:
        return False
    if isinstance(exc_type, str):
        return exc_type in names
    todo, seen = [exc_type], {}
    while todo:
        cls = todo.pop()
        if id(cls) in seen:
            continue
        seen[id(cls)] = 1
        name = getattr(cls, '__name__', None)
        if name in names or '%s.%s' % (getattr(cls, '__module__', ''), name) in names:
            return True
        todo.extend(getattr(cls, '__bases__', ()))
    return False


def children_of(value):
    """The kind of an expandable value: 'dict', 'seq', 'attrs', or None."""
    if isinstance(value, dict):
        return 'dict'
    if isinstance(value, (list, tuple)):
        return 'seq'
    if isinstance(value, (types.ModuleType, types.ClassType, type, types.FunctionType,
                          types.BuiltinFunctionType, types.MethodType)):
        return None
    d = getattr(value, '__dict__', None)
    if isinstance(d, dict):
        return 'attrs'
    return None


class Breakpoint(object):
    def __init__(self, bp_id, path, line, requested, cond, hit, log):
        self.id = bp_id
        self.path = path
        self.line = line
        self.requested = requested
        self.cond = cond
        self.hit = hit
        self.log = log
        self.count = 0        # stops the module reported (condition true)
        self.verified = False


class Agent(object):

    def __init__(self, program, args, mode, wait):
        self.program = program
        self.args = args
        self.mode = mode            # 'connect' (launched by the adapter) or 'listen'
        self.wait = wait
        self.lock = thread.allocate_lock()   # state, session, stop records
        self.resume = thread.allocate_lock()
        self.resume.acquire()
        self.configured = thread.allocate_lock()
        self.configured.acquire()
        self.configured_once = False
        # Locks the program waits on, to be released once the response that
        # lets it go has been written (else a program that ends at once can
        # exit before the editor has its answer).
        self.held_back = []
        self.state = 'configuring'  # then 'running', 'stopped', 'ended'
        self.writer = None          # the session's writer, None without one
        self.session_id = 0
        self.own_threads = {}
        self.main_ident = thread.get_ident()
        self.stop_on_entry = False
        self.first_stop = True
        self.lines_from = 1
        self.columns_from = 1
        # What the program does next, said by the last resume.
        self.stepping = False
        self.pause_requested = False
        self.terminating = False
        self.detach_requested = False
        # The current stop.
        self.stop_frame = None
        self.stop_exc = None
        self.last_exc = None
        self.frames = {}
        self.refs = {}
        self.next_ref = 1
        self.next_frame = 1
        # Breakpoints by file; exception settings.
        self.breakpoints = {}       # real path -> list of Breakpoint
        self.realpaths = {}         # file name -> real path, as first found
        self.sources_told = {}      # files reported by loadedSource events
        self.filters = []
        self.every_event = False     # --every-event: never the lean free run
        self.always_names = []
        self.never_names = []
        self.always_types = ()
        self.always_unresolved = False
        self.never_types = (SystemExit,)
        self.thread_ids = {}
        self.next_thread_id = 2
        self.exit_status = None

    # ---------------------------------------------------------- session

    def send_event(self, name, body=None):
        """Events come from the program's thread too: nothing of their
        sending may reach the program."""
        writer = self.writer
        if writer is not None:
            try:
                writer.event(name, body)
            except dapjson.JSONError:
                pass

    def serve(self, sock):
        """Serves one session on a connected socket, in the calling
        (service) thread, until it ends."""
        reader = dapwire.socket_reader(sock)
        writer = dapwire.socket_writer(sock)
        self.lock.acquire()
        self.writer = writer
        self.session_id += 1
        self.lock.release()
        try:
            while True:
                try:
                    message = reader.read()
                except dapwire.BadMessage, e:
                    writer.error(e.message, str(e))
                    continue
                except dapwire.EndOfStream:
                    break
                if not self.handle(writer, message):
                    break
        finally:
            self.end_session(writer, sock)

    def end_session(self, writer, sock):
        self.lock.acquire()
        try:
            if self.writer is writer:
                self.writer = None
            ending = self.mode == 'connect' or self.terminating
        finally:
            self.lock.release()
        try:
            # Closed for the peer at once, whatever still refers to it here.
            sock.shutdown(socket.SHUT_RDWR)
        except socket.error:
            pass
        sock.close()
        self.let_go()     # a response that could not be written holds nothing back
        if ending:
            self.terminate()
        else:
            self.detach()

    def handle(self, writer, message):
        """Answers one message; False ends the session."""
        if message.get('type') != 'request':
            writer.error(message, 'only requests are accepted, not %r' % (message.get('type'),))
            return True
        command = message.get('command')
        arguments = message.get('arguments', {})
        if arguments is None:
            arguments = {}
        method = None
        if isinstance(command, basestring):
            method = getattr(self, 'do_' + str(command.encode('ascii', 'replace')), None)
        if method is None:
            writer.error(message, 'unknown request %s' % quoted(command))
            return True
        if not isinstance(arguments, dict):
            writer.error(message, 'arguments of %s must be an object' % command)
            return True
        try:
            result = method(arguments)
        except RequestError, e:
            writer.error(message, str(e))
            return True
        except Exception, e:
            writer.error(message, 'internal error in %s: %s' % (command, exception_text(e.__class__, e)))
            return True
        body, after = result, None
        if isinstance(result, tuple):
            body, after = result
        writer.response(message, body)
        if after is not None:
            return after()
        return True

    # ---------------------------------------------------------- arguments

    def arg(self, args, name, kinds, default=None, required=False):
        if name not in args or args[name] is None:
            if required:
                raise RequestError('missing argument %r' % name)
            return default
        value = args[name]
        if not isinstance(value, kinds) or (isinstance(value, bool) and bool not in kinds):
            raise RequestError('argument %r must be %s, not %s' %
                               (name, json_kind(kinds[0]), json_kind(type(value))))
        return value

    def int_arg(self, args, name, default=None, required=False):
        return self.arg(args, name, (int, long), default, required)

    def stopped_or_fail(self):
        if self.state != 'stopped':
            raise RequestError('the program is not stopped')

    # ---------------------------------------------------------- configuration

    def do_initialize(self, args):
        if self.arg(args, 'linesStartAt1', (bool,), True) is False:
            self.lines_from = 0
        if self.arg(args, 'columnsStartAt1', (bool,), True) is False:
            self.columns_from = 0
        return dapwire.CAPABILITIES, self.after_initialize

    def after_initialize(self):
        self.send_event('initialized')
        return True

    def do_launch(self, args):
        self.stop_on_entry = bool(self.arg(args, 'stopOnEntry', (bool,), False))
        return None

    def do_attach(self, args):
        self.stop_on_entry = bool(self.arg(args, 'stopOnEntry', (bool,), False))
        return None

    def do_configurationDone(self, args):
        self.lock.acquire()
        try:
            first = not self.configured_once
            self.configured_once = True
            if first:
                self.held_back.append(self.configured)
        finally:
            self.lock.release()
        return None, self.let_go

    def do_setBreakpoints(self, args):
        source = self.arg(args, 'source', (dict,), required=True)
        path = self.arg(source, 'path', (unicode, str), required=True)
        wanted = self.arg(args, 'breakpoints', (list,))
        if wanted is None:
            lines = self.arg(args, 'lines', (list,), [])
            wanted = [{'line': n} for n in lines]
        specs = []
        for item in wanted:
            if not isinstance(item, dict):
                raise RequestError('each breakpoint must be an object')
            specs.append((self.int_arg(item, 'line', required=True),
                          self.arg(item, 'condition', (unicode, str)),
                          self.arg(item, 'hitCondition', (unicode, str)),
                          self.arg(item, 'logMessage', (unicode, str))))
        path = fs_path(path)
        self.lock.acquire()
        try:
            if self.state == 'ended':
                raise RequestError('the program has ended')
            key = self.real(path)
            for bp in self.breakpoints.get(key, []):
                qd.clear_breaks(bp.path, bp.line)
            self.breakpoints[key] = []
            lines = code_lines(path)
            result = []
            taken = {}
            for line, cond, hit, log in specs:
                result.append(self.add_breakpoint(path, lines, line - self.lines_from + 1,
                                                  cond, hit, log, taken))
            return {'breakpoints': result}
        finally:
            self.lock.release()

    def add_breakpoint(self, path, lines, line, cond, hit, log, taken):
        def refused(text):
            return {'verified': False, 'message': text, 'line': line + self.lines_from - 1,
                    'source': {'path': path}}
        if isinstance(lines, str):
            return refused(lines)
        if line < 1:
            return refused('line %d is not in the file' % line)
        code = [n for n in lines.keys() if n >= line]
        if not code:
            return refused('no code at or after line %d' % line)
        resolved = min(code)
        if resolved in taken:
            return refused('line %d already holds breakpoint %d' % (resolved, taken[resolved]))
        if cond is not None and cond.strip():
            cond = cond.strip().encode('utf-8')
            try:
                compile(cond, '<condition>', 'eval')
            except SyntaxError, e:
                return refused('the condition does not compile: %s' % (e.msg,))
        else:
            cond = None
        hit_test = None
        if hit is not None and hit.strip():
            hit_test = parse_hit_condition(hit)
            if hit_test is None:
                return refused('hit condition %s is not N, ==N, >=N, >N, <N, <=N or %%N' % quoted(hit))
        if log is not None and not log.strip():
            log = None
        bp_id = qd.set_break(path, resolved, 1, 0, cond, 0)
        bp = Breakpoint(bp_id, path, resolved, line, cond, hit_test, log)
        bp.verified = self.file_loaded(path)
        taken[resolved] = bp_id
        self.breakpoints[self.real(path)].append(bp)
        return self.bp_body(bp)

    def bp_body(self, bp):
        body = {'id': bp.id, 'verified': bp.verified, 'line': bp.line + self.lines_from - 1,
                'source': {'path': bp.path, 'name': os.path.basename(bp.path)}}
        if not bp.verified:
            body['message'] = 'the module is not imported yet'
        return body

    def real(self, path):
        """The file's real name (symbolic links resolved), so that every
        name of a file finds its breakpoints; cached, as stops ask for it."""
        found = self.realpaths.get(path)
        if found is None:
            found = self.realpaths[path] = os.path.realpath(path)
        return found

    def file_loaded(self, path):
        key = self.real(path)
        if self.real(os.path.abspath(self.program)) == key:
            return True     # run first thing
        for module in sys.modules.values():
            name = getattr(module, '__file__', None)
            if isinstance(name, str) and self.real(source_file(os.path.abspath(name))) == key:
                return True
        return False

    def verify_breakpoints(self):
        """Reports, as changed, each waiting breakpoint whose module is now
        loaded."""
        self.lock.acquire()
        try:
            changed = []
            for path, bps in self.breakpoints.items():
                waiting = [bp for bp in bps if not bp.verified]
                if waiting and self.file_loaded(path):
                    for bp in waiting:
                        bp.verified = True
                        changed.append(self.bp_body(bp))
        finally:
            self.lock.release()
        for body in changed:
            self.send_event('breakpoint', {'reason': 'changed', 'breakpoint': body})

    def do_setExceptionBreakpoints(self, args):
        filters = self.arg(args, 'filters', (list,), [])
        always, never = [], []
        for name in filters:
            if name not in ('raised', 'uncaught'):
                raise RequestError('unknown exception filter %s' % quoted(name))
        filters = [str(name) for name in filters]
        for option in self.arg(args, 'filterOptions', (list,), []):
            if not isinstance(option, dict):
                raise RequestError('filterOptions must hold objects')
            fid = self.arg(option, 'filterId', (unicode, str), required=True)
            if fid not in ('raised', 'uncaught'):
                raise RequestError('unknown exception filter %s' % quoted(fid))
            cond = self.arg(option, 'condition', (unicode, str), '')
            names = [n.strip() for n in cond.split(',') if n.strip()]
            if fid == 'raised' and names:
                always.extend(names)
            elif str(fid) not in filters:
                filters.append(str(fid))
        for option in self.arg(args, 'exceptionOptions', (list,), []):
            if not isinstance(option, dict):
                raise RequestError('exceptionOptions must hold objects')
            mode = self.arg(option, 'breakMode', (unicode, str), required=True)
            names = []
            for part in self.arg(option, 'path', (list,), []):
                if not isinstance(part, dict):
                    raise RequestError('an exception path must hold objects')
                for name in self.arg(part, 'names', (list,), []):
                    if not isinstance(name, basestring):
                        raise RequestError('exception names must be strings')
                    names.append(name)
            if mode == 'always':
                always.extend(names)
            elif mode == 'never':
                never.extend(names)
            elif mode in ('unhandled', 'userUnhandled'):
                if 'uncaught' not in filters:
                    filters.append('uncaught')
            else:
                raise RequestError('unknown break mode %s' % quoted(mode))
        always = [str(n.encode('utf-8')) for n in always]
        never = [str(n.encode('utf-8')) for n in never]
        self.lock.acquire()
        try:
            self.filters = filters
            self.always_names = always
            self.never_names = never
            self.apply_exception_settings()
        finally:
            self.lock.release()
        return None

    def apply_exception_settings(self):
        if 'raised' in self.filters and not self.always_names:
            mode = ALWAYS_STOP
        elif 'uncaught' in self.filters or 'raised' in self.filters:
            mode = UNHANDLED_STOP
        else:
            mode = NEVER_STOP
        if 'raised' in self.filters and self.always_names and 'uncaught' not in self.filters:
            mode = NEVER_STOP    # only the named types, where raised
        self.always_types = tuple(self.resolve_types(self.always_names))
        self.always_unresolved = len(self.always_types) < len(self.always_names)
        if self.always_unresolved and mode == NEVER_STOP:
            # A class not defined yet (in the script, say): every raise calls
            # back, and the agent matches by name until the class exists.
            mode = ALWAYS_STOP
        self.never_types = (SystemExit,) + tuple(self.resolve_types(self.never_names))
        qd.set_exception_mode(mode)
        qd.set_always_stop_excepts(self.always_types)
        qd.set_never_stop_excepts(self.never_types)
        # A stop at a raise (the "raised" filter, types to stop at always)
        # is seen only where every event is: a frame running lean shows its
        # exception when it leaves, and not at all when it catches it itself.
        lean = not self.every_event and 'raised' not in self.filters and \
            not self.always_names
        qd.set_free_run_mode(lean and 1 or 0)

    def resolve_types(self, names):
        """Exception classes by name: built-in, or module.Class of a module
        already imported (names that do not resolve yet are tried again at
        each import)."""
        found = []
        for name in names:
            if '.' in name:
                module_name, attr = name.rsplit('.', 1)
                module = sys.modules.get(module_name)
                if module is None and module_name == '__main__':
                    module = sys.modules.get('__main__')
                value = getattr(module, attr, None)
            else:
                value = getattr(__builtin__, name, None)
                if value is None:
                    main = sys.modules.get('__main__')
                    value = getattr(main, name, None)
            if isinstance(value, (type, types.ClassType)):
                found.append(value)
        return found

    # ---------------------------------------------------------- threads

    def do_threads(self, args):
        names = {}
        threading = sys.modules.get('threading')
        if threading is not None:
            for ident, t in list(getattr(threading, '_active', {}).items()):
                try:
                    names[ident] = t.getName()
                except Exception:
                    pass
        result = [{'id': 1, 'name': names.get(self.main_ident, 'MainThread')}]
        frames = sys._current_frames()
        self.lock.acquire()
        try:
            for ident in sorted(frames.keys()):
                if ident == self.main_ident or ident in self.own_threads:
                    continue
                if ident not in self.thread_ids:
                    self.thread_ids[ident] = self.next_thread_id
                    self.next_thread_id += 1
                name = names.get(ident, 'Thread-%d' % ident)
                result.append({'id': self.thread_ids[ident],
                               'name': '%s (runs on: only the main thread stops)' % name})
        finally:
            self.lock.release()
        return {'threads': result}

    def check_thread(self, args):
        tid = self.int_arg(args, 'threadId', 1)
        if tid != 1:
            raise RequestError('thread %d is not traced: only the main thread stops' % tid)

    # ---------------------------------------------------------- run control

    def resume_with(self, how):
        """Lets the stopped program go on; `how` sets the module's stepping."""
        self.lock.acquire()
        try:
            self.stopped_or_fail()
            how()
            self.stepping = how is not qd.continue_run
            self.pause_requested = False
            self.forget_stop()
            self.state = 'running'
            self.held_back.append(self.resume)
        finally:
            self.lock.release()
        return {'allThreadsContinued': False}, self.let_go

    def let_go(self):
        """Releases what the last request held back for its response."""
        self.lock.acquire()
        try:
            held, self.held_back = self.held_back, []
            for lock in held:
                lock.release()
        finally:
            self.lock.release()
        return True

    def do_continue(self, args):
        self.check_thread(args)
        return self.resume_with(qd.continue_run)

    def do_next(self, args):
        self.check_thread(args)
        return self.resume_with(qd.step_over)

    def do_stepIn(self, args):
        self.check_thread(args)
        return None, self.resume_with(qd.step_into)[1]

    def do_stepOut(self, args):
        self.check_thread(args)
        return None, self.resume_with(qd.step_out)[1]

    def do_pause(self, args):
        self.check_thread(args)
        self.lock.acquire()
        try:
            if self.state == 'running':
                self.pause_requested = True
                qd.request_stop()
            elif self.state != 'stopped':
                raise RequestError('the program is not running')
        finally:
            self.lock.release()
        return None

    def do_terminate(self, args):
        return None, self.after_terminate

    def after_terminate(self):
        self.terminate()
        return True

    def do_disconnect(self, args):
        default = self.mode == 'connect'
        if self.arg(args, 'terminateDebuggee', (bool,), default):
            self.lock.acquire()
            self.terminating = True
            self.lock.release()
        return None, lambda: False

    def terminate(self):
        """Ends the program: at its next stop, or at once when stopped."""
        self.lock.acquire()
        try:
            self.terminating = True
            if self.state == 'stopped':
                self.forget_stop()
                self.state = 'running'
                self.resume.release()
            elif self.state == 'running':
                qd.request_stop()
            elif self.state == 'configuring' and not self.configured_once:
                self.configured_once = True
                self.configured.release()
        finally:
            self.lock.release()

    def detach(self):
        """The editor has gone: no breakpoint or exception stops any more,
        and the program runs on."""
        self.lock.acquire()
        try:
            if self.state == 'ended':
                return
            qd.clear_all_breaks()
            self.breakpoints = {}
            self.filters, self.always_names, self.never_names = [], [], []
            self.apply_exception_settings()
            self.pause_requested = False
            if self.state == 'stopped':
                qd.continue_run()
                self.stepping = False
                self.forget_stop()
                self.state = 'running'
                self.resume.release()
            elif self.state == 'configuring' and not self.configured_once and self.wait:
                pass     # --wait: the program waits for the next editor
        finally:
            self.lock.release()

    # ---------------------------------------------------------- stops

    def forget_stop(self):
        self.stop_frame = None
        self.stop_exc = None
        self.frames = {}
        self.refs = {}

    def own_frame(self, frame):
        return source_file(frame.f_code.co_filename) in OWN_FILES

    def line_cb(self, frame, changes):
        if self.own_frame(frame):
            qd.stop_trace()
            return
        self.stop_at(frame, None)

    def return_cb(self, frame, changes):
        if self.own_frame(frame):
            qd.stop_trace()
            return
        # A step ends in the caller, not at the return: going on without a
        # command keeps the module's stepping, which stops at the caller's
        # next event.
        if self.pause_requested or self.terminating:
            self.stop_at(frame, None)

    def exception_cb(self, frame, exc, changes):
        if self.own_frame(frame):
            qd.stop_trace()
            return
        exc_type, value = exc[0], exc[1]
        if self.terminating:
            self.stop_at(frame, None)
            return
        if self.writer is None:
            return
        # An exception comes once in every frame that it passes through:
        # it stops once, where it is first seen.
        last = self.last_exc
        if last is not None and last[0] is exc_type and last[1] is value:
            return
        self.last_exc = (exc_type, value)
        if named(exc_type, self.never_names):
            return
        if not isinstance(exc_type, str):
            try:
                if issubclass(exc_type, self.never_types):
                    return
            except TypeError:
                pass
        always = named(exc_type, self.always_names)
        if self.always_unresolved:
            self.lock.acquire()
            try:
                self.apply_exception_settings()
            finally:
                self.lock.release()
        if always or 'uncaught' in self.filters or \
                ('raised' in self.filters and not self.always_names):
            self.stop_at(frame, exc)

    def import_cb(self, module):
        # Imports made by the service thread (an evaluated expression) wait
        # for the next stop or import of the program.
        if self.writer is None or thread.get_ident() != self.main_ident:
            return
        if self.always_names or self.never_names:
            self.lock.acquire()
            try:
                self.apply_exception_settings()
            finally:
                self.lock.release()
        self.verify_breakpoints()
        self.report_new_sources()

    def report_new_sources(self):
        """A loadedSource event for each file whose module body has run
        since the last report (the module collects them)."""
        for path in qd.get_new_imports():
            if path in self.sources_told or os.path.dirname(path) == PACKAGE_DIR:
                continue
            self.sources_told[path] = 1
            self.send_event('loadedSource', {'reason': 'new', 'source': {
                'name': os.path.basename(path), 'path': path}})

    def idle_cb(self):
        pass

    def quit_cb(self):
        pass

    def stop_reason(self, frame):
        """Why the module stopped here, and the breakpoints that stop;
        None when the stop is the agent's to pass over (a log point, a hit
        condition that does not hold)."""
        if self.pause_requested:
            self.pause_requested = False
            return 'pause', []
        if self.first_stop:
            self.first_stop = False
            if self.stop_on_entry:
                return 'entry', []
        here = [bp for bp in self.breakpoints.get(self.real(qd.get_frame_file(frame)), ())
                if bp.line == frame.f_lineno]
        if not here and not self.stepping:
            return 'breakpoint', []   # the module's own reason: never passed over
        hits = []
        for bp in here:
            bp.count += 1
            if bp.hit is not None and not hit_passes(bp.hit, bp.count):
                continue
            if bp.log is not None:
                self.log_point(bp, frame)
                continue
            hits.append(bp.id)
        if hits:
            return 'breakpoint', hits
        if self.stepping:
            return 'step', []
        return None

    def log_point(self, bp, frame):
        def value(m):
            expr = m.group(1)
            try:
                return str(eval(expr, frame.f_globals, frame.f_locals))
            except Exception, e:
                return '<%s>' % exception_text(e.__class__, e)
        text = re.sub(r'\{([^{}]+)\}', value, bp.log.encode('utf-8'))
        self.send_event('output', {'category': 'console', 'output': text + '\n',
                                   'source': {'path': bp.path},
                                   'line': bp.line + self.lines_from - 1})

    def stop_at(self, frame, exc):
        """Publishes a stop and waits until a request lets the program go
        on; raises Terminated when the program is to end."""
        if self.terminating:
            raise Terminated()
        if self.writer is None:
            qd.continue_run()      # no editor: the program runs on
            return
        self.verify_breakpoints()
        if exc is not None:
            reason, hits = 'exception', []
            self.pause_requested = False
        else:
            found = self.stop_reason(frame)
            if found is None:
                return
            reason, hits = found
        self.lock.acquire()
        try:
            if self.writer is None:
                qd.continue_run()
                return
            self.state = 'stopped'
            self.stop_frame = frame
            self.stop_exc = exc
        finally:
            self.lock.release()
        body = {'reason': reason, 'threadId': 1, 'allThreadsStopped': False}
        if hits:
            body['hitBreakpointIds'] = hits
        if exc is not None:
            body['text'] = exception_text(exc[0], exc[1])
            body['description'] = 'Exception: ' + body['text']
        self.send_event('stopped', body)
        self.resume.acquire()
        self.send_event('continued', {'threadId': 1, 'allThreadsContinued': False})
        if self.terminating:
            raise Terminated()

    # ---------------------------------------------------------- inspection

    def frame_of(self, args, required=True):
        fid = self.int_arg(args, 'frameId', required=required)
        if fid is None:
            return None
        frame = self.frames.get(fid)
        if frame is None:
            raise RequestError('no frame %d (the program has run on since)' % fid)
        return frame

    def do_stackTrace(self, args):
        self.check_thread(args)
        start = self.int_arg(args, 'startFrame', 0)
        levels = self.int_arg(args, 'levels', 0)
        if start < 0 or levels < 0:
            raise RequestError('startFrame and levels must not be negative')
        self.lock.acquire()
        try:
            self.stopped_or_fail()
            stack = []
            f = self.stop_frame
            while f is not None and not self.own_frame(f):
                stack.append(f)
                if qd.is_botframe(f):
                    break
                f = f.f_back
            if levels:
                shown = stack[start:start + levels]
            else:
                shown = stack[start:]
            result = []
            for f in shown:
                fid = self.id_for_frame(f)
                path = qd.get_frame_file(f)
                name = f.f_code.co_name
                if name == '?':
                    name = '<module>'
                result.append({'id': fid, 'name': name,
                               'source': {'path': path, 'name': os.path.basename(path)},
                               'line': f.f_lineno + self.lines_from - 1,
                               'column': self.columns_from})
            return {'stackFrames': result, 'totalFrames': len(stack)}
        finally:
            self.lock.release()

    def id_for_frame(self, frame):
        for fid, f in self.frames.items():
            if f is frame:
                return fid
        fid = self.next_frame
        self.next_frame += 1
        self.frames[fid] = frame
        return fid

    def new_ref(self, kind, obj, frame=None):
        ref = self.next_ref
        self.next_ref += 1
        self.refs[ref] = (kind, obj, frame)
        return ref

    def do_scopes(self, args):
        self.lock.acquire()
        try:
            self.stopped_or_fail()
            frame = self.frame_of(args)
            scopes = []
            if frame.f_locals is not frame.f_globals:
                local_vars = frame.f_locals
                scopes.append({'name': 'Locals', 'presentationHint': 'locals',
                               'variablesReference': self.new_ref('locals', None, frame),
                               'namedVariables': len(local_vars), 'expensive': False})
            scopes.append({'name': 'Globals',
                           'variablesReference': self.new_ref('globals', None, frame),
                           'namedVariables': len(frame.f_globals), 'expensive': False})
            return {'scopes': scopes}
        finally:
            self.lock.release()

    def variable(self, name, value, evaluate_name=None):
        body = {'name': name, 'value': safe_repr(value), 'type': type_name(value),
                'variablesReference': 0}
        kind = children_of(value)
        if kind is not None:
            try:
                size = len(kind == 'attrs' and value.__dict__ or value)
            except Exception:
                size = 0
            if size:
                body['variablesReference'] = self.new_ref('value', value)
                if kind == 'seq':
                    body['indexedVariables'] = size
                else:
                    body['namedVariables'] = size
        if evaluate_name is not None:
            body['evaluateName'] = evaluate_name
        return body

    def entries(self, kind, obj, frame):
        """(name, value, key) of a reference's children, in display order."""
        if kind == 'locals':
            d = frame.f_locals
            return [(k, d[k], k) for k in sorted(d.keys())]
        if kind == 'globals':
            d = frame.f_globals
            return [(k, d[k], k) for k in sorted(d.keys()) if k != '__builtins__']
        how = children_of(obj)
        if how == 'seq':
            return [(str(i), v, i) for i, v in enumerate(obj)]
        if how == 'dict':
            items = [(safe_repr(k), v, k) for k, v in obj.items()]
            items.sort()
            return items
        if how == 'attrs':
            d = obj.__dict__
            return [(str(k), d[k], k) for k in sorted(d.keys())]
        return []

    def ref_of(self, args, name='variablesReference'):
        ref = self.int_arg(args, name, required=True)
        found = self.refs.get(ref)
        if found is None:
            raise RequestError('no variables reference %d (the program has run on since)' % ref)
        return found

    def do_variables(self, args):
        self.lock.acquire()
        try:
            self.stopped_or_fail()
            kind, obj, frame = self.ref_of(args)
            start = self.int_arg(args, 'start', 0)
            count = self.int_arg(args, 'count', 0)
            only = self.arg(args, 'filter', (unicode, str))
            if start < 0 or count < 0:
                raise RequestError('start and count must not be negative')
            items = self.entries(kind, obj, frame)
            if only == 'named' and children_of(obj) == 'seq':
                items = []
            elif only == 'indexed' and children_of(obj) != 'seq':
                items = []
            more = 0
            if count:
                items = items[start:start + count]
            else:
                items = items[start:]
                if len(items) > PAGE_LIMIT:
                    more = len(items) - PAGE_LIMIT
                    items = items[:PAGE_LIMIT]
            result = [self.variable(name, value) for name, value, key in items]
            if more:
                result.append({'name': '...', 'value': '%d more (ask with start and count)' % more,
                               'variablesReference': 0})
            return {'variables': result}
        finally:
            self.lock.release()

    def do_setVariable(self, args):
        name = self.arg(args, 'name', (unicode, str), required=True).encode('utf-8')
        text = self.arg(args, 'value', (unicode, str), required=True).encode('utf-8')
        self.lock.acquire()
        try:
            self.stopped_or_fail()
            kind, obj, frame = self.ref_of(args)
            scope_frame = frame or self.stop_frame
            try:
                value = eval(text, scope_frame.f_globals, scope_frame.f_locals)
            except Exception, e:
                raise RequestError(exception_text(e.__class__, e))
            if kind == 'locals':
                # One read of f_locals: each read refreshes it from the
                # frame's fast locals and would undo the change.
                local_vars = frame.f_locals
                if name not in local_vars:
                    raise RequestError('no local variable %r' % name)
                local_vars[name] = value
                qd.locals_to_fast(frame)
            elif kind == 'globals':
                if name not in frame.f_globals:
                    raise RequestError('no global variable %r' % name)
                frame.f_globals[name] = value
            else:
                keys = [key for shown, v, key in self.entries(kind, obj, frame) if shown == name]
                if not keys:
                    raise RequestError('no item %r' % name)
                try:
                    if children_of(obj) == 'attrs':
                        setattr(obj, keys[0], value)
                    else:
                        obj[keys[0]] = value
                except Exception, e:
                    raise RequestError(exception_text(e.__class__, e))
            body = self.variable(name, value)
            del body['name']
            return body
        finally:
            self.lock.release()

    def do_evaluate(self, args):
        expression = self.arg(args, 'expression', (unicode, str), required=True).encode('utf-8')
        context = self.arg(args, 'context', (unicode, str), 'repl')
        self.lock.acquire()
        try:
            self.stopped_or_fail()
            frame = self.frame_of(args, required=False) or self.stop_frame
            local_vars = frame.f_locals
            try:
                try:
                    code = compile(expression, '<expression>', 'eval')
                except SyntaxError:
                    if context != 'repl':
                        raise
                    code = compile(expression + '\n', '<statement>', 'exec')
                    exec code in frame.f_globals, local_vars
                    if local_vars is not frame.f_globals:
                        qd.locals_to_fast(frame)
                    return {'result': '', 'variablesReference': 0}
                value = eval(code, frame.f_globals, local_vars)
            except Exception, e:
                raise RequestError(exception_text(e.__class__, e))
            body = self.variable(expression, value)
            return {'result': body['value'], 'type': body['type'],
                    'variablesReference': body['variablesReference']}
        finally:
            self.lock.release()

    def do_exceptionInfo(self, args):
        self.check_thread(args)
        self.lock.acquire()
        try:
            self.stopped_or_fail()
            if self.stop_exc is None:
                raise RequestError('the program is not stopped at an exception')
            exc_type, value, tb = self.stop_exc
            text = exception_text(exc_type, value)
            stack = ''.join(traceback.format_tb(tb))
            mode = 'unhandled'
            if 'raised' in self.filters:
                mode = 'always'
            return {'exceptionId': exception_name(exc_type), 'description': text,
                    'breakMode': mode,
                    'details': {'message': text, 'typeName': exception_name(exc_type),
                                'stackTrace': stack}}
        finally:
            self.lock.release()

    def do_loadedSources(self, args):
        seen = {}
        for module in sys.modules.values():
            name = getattr(module, '__file__', None)
            if isinstance(name, str):
                path = source_file(os.path.abspath(name))
                if os.path.dirname(path) != PACKAGE_DIR and os.path.exists(path):
                    seen[path] = 1
        program = os.path.abspath(self.program)
        if self.state != 'configuring':
            seen[program] = 1
        return {'sources': [{'name': os.path.basename(p), 'path': p}
                            for p in sorted(seen.keys())]}

    # ---------------------------------------------------------- running

    def run(self):
        """Runs the program as __main__; returns its exit status."""
        path = os.path.abspath(self.program)
        try:
            code = places.compile_script(path)
        except (IOError, SyntaxError), e:
            sys.stderr.write('quarneldb: cannot run %s: %s\n' % (self.program, e))
            self.finish(2)
            return 2
        if self.mode == 'connect' or self.wait:
            self.configured.acquire()
        self.lock.acquire()
        if self.terminating:
            self.state = 'ended'
            self.lock.release()
            self.finish(1)
            return 1
        self.state = 'running'
        self.lock.release()
        self.saved_main = sys.modules.get('__main__')
        main = session.enter_main(path, self.args)
        if not self.stop_on_entry or self.writer is None:
            qd.continue_run()
        status = 0
        try:
            # Start, run and stop share one line: no line of the agent is
            # traced, and the program's frame is the bottom frame.
            qd.start_trace(ALL_DEPTHS, ALL_DEPTHS); exec code in main.__dict__; qd.stop_trace()
        except Terminated:
            qd.stop_trace()
            status = 1
        except SystemExit, e:
            qd.stop_trace()
            status = e.code
            if status is None:
                status = 0
            elif not isinstance(status, (int, long)):
                sys.stderr.write('%s\n' % (status,))
                status = 1
        except:
            qd.stop_trace()
            exc_type, value, tb = sys.exc_info()
            traceback.print_exception(exc_type, value, tb.tb_next)
            del tb
            status = 1
        try:
            sys.stdout.flush()
        except (IOError, ValueError):
            pass
        self.finish(status)
        return status

    def finish(self, status):
        self.lock.acquire()
        try:
            self.state = 'ended'
            self.exit_status = status
        finally:
            self.lock.release()
        self.send_event('exited', {'exitCode': status})
        self.send_event('terminated')


class Tee(object):
    """The program's stdout or stderr while an editor may be attached: every
    write goes on to the real stream, and to the editor as output."""

    def __init__(self, stream, category, agent):
        self.__dict__['_stream'] = stream
        self.__dict__['_category'] = category
        self.__dict__['_agent'] = agent
        self.__dict__['softspace'] = 0

    def write(self, text):
        self._stream.write(text)
        if self._agent.writer is not None and text:
            if isinstance(text, str):
                text = text.decode('utf-8', 'replace')
            self._agent.send_event('output', {'category': self._category, 'output': text})

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def __getattr__(self, name):
        return getattr(self._stream, name)

    def __setattr__(self, name, value):
        if name == 'softspace':
            self.__dict__[name] = value
        else:
            setattr(self._stream, name, value)


def parse_address(text, default_host):
    if ':' in text:
        host, port = text.rsplit(':', 1)
        host = host.strip('[]')
    else:
        host, port = default_host, text
    try:
        port = int(port)
    except ValueError:
        raise ValueError('not a port number: %r' % port)
    if not 0 <= port <= 65535:
        raise ValueError('port %d is out of range' % port)
    return host, port


def start_thread(agent, fn, *args):
    lock = thread.allocate_lock()
    lock.acquire()
    def body():
        agent.own_threads[thread.get_ident()] = 1
        lock.release()
        fn(*args)
    thread.start_new_thread(body, ())
    lock.acquire()     # its ident is known before any request is answered


def listen_loop(agent, server):
    while True:
        try:
            sock, peer = server.accept()
        except socket.error:
            return
        if agent.state == 'ended':
            sock.close()
            return
        agent.serve(sock)


USAGE = ('usage: python2.5 -m quarneldb.agent (--listen [HOST:]PORT [--wait] | '
         '--connect HOST:PORT) [--every-event] SCRIPT [ARGS...]\n')


def main(argv):
    mode = address = None
    wait = every_event = False
    args = list(argv)
    while args and args[0].startswith('--'):
        opt = args.pop(0)
        if opt == '--':
            break
        if opt in ('--listen', '--connect') and args:
            mode, address = opt[2:], args.pop(0)
        elif opt == '--wait':
            wait = True
        elif opt == '--every-event':
            every_event = True
        else:
            sys.stderr.write(USAGE)
            return 2
    if mode is None or not args:
        sys.stderr.write(USAGE)
        return 2
    try:
        host, port = parse_address(address, '127.0.0.1')
    except ValueError, e:
        sys.stderr.write('quarneldb: %s\n' % e)
        return 2
    agent = Agent(args[0], args[1:], mode, wait and mode == 'listen')
    qd.init(0, 0, 1, NEVER_STOP, 1, agent.idle_cb, agent.line_cb, agent.return_cb,
            agent.exception_cb, agent.quit_cb, agent.import_cb, __builtin__.__import__)
    # Between stops only the frames that can stop run with the trace
    # function (the lean free run), unless every event is asked for or the
    # exception settings need it (apply_exception_settings).
    agent.every_event = every_event
    agent.apply_exception_settings()
    if mode == 'connect':
        token = os.environ.pop('QUARNELDB_TOKEN', '')
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.connect((host, port))
        except socket.error, e:
            sys.stderr.write('quarneldb: cannot connect to %s:%d: %s\n' % (host, port, e))
            return 2
        dapwire.socket_writer(sock).event('quarneldb/hello', {'token': token})
        start_thread(agent, agent.serve, sock)
    else:
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            server.bind((host, port))
            server.listen(1)
        except socket.error, e:
            sys.stderr.write('quarneldb: cannot listen on %s:%d: %s\n' % (host, port, e))
            return 2
        sys.stderr.write('quarneldb: listening on %s:%d\n' % server.getsockname())
        sys.stderr.flush()
        sys.stdout = Tee(sys.stdout, 'stdout', agent)
        sys.stderr = Tee(sys.stderr, 'stderr', agent)
        start_thread(agent, listen_loop, agent, server)
    status = agent.run()
    qd.destroy()
    return status


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
