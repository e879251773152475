"""A debug adapter for Python 2.5 programs, speaking the Debug Adapter
Protocol over its stdin and stdout, as editors start adapters:

    python2.5 -m quarneldb.adapter

`launch` starts the program in a process of its own under the agent
(quarneldb/agent.py), which connects back to this adapter over the loopback
interface and proves itself with a token given in its environment; the
program's stdout and stderr come back as output events, its stdin is
/dev/null. `attach` connects to a program started with
`python2.5 -m quarneldb --listen [HOST:]PORT [--wait] SCRIPT`.

The adapter answers initialize itself and relays every other request to the
agent and every message of the agent back, renumbered. It ends the session
when the editor's stream ends, breaks, or sends a message over the size
limit: a launched program is then ended; an attached one runs on.
"""
import os
import sys

if __name__ == '__main__':
    # Run as a script (how some editors start an adapter): the package is
    # found beside this directory, and nothing of the directory shadows the
    # standard library.
    _dir = os.path.dirname(os.path.abspath(__file__))
    if sys.path and os.path.abspath(sys.path[0] or os.curdir) == _dir:
        sys.path[0] = os.path.dirname(_dir)

import codecs
import random
import select
import signal
import socket
import subprocess
import thread
import time

from quarneldb import dapwire

CONNECT_TIMEOUT = 60.0     # for the launched interpreter to start and connect
END_GRACE = 5.0            # for a program told to end before it is killed
HERE = os.path.dirname(os.path.abspath(__file__))


def _string_list(value):
    return isinstance(value, list) and not [v for v in value if not isinstance(v, basestring)]


def _native(text):
    if isinstance(text, unicode):
        return text.encode(sys.getfilesystemencoding() or 'utf-8')
    return text


class Adapter(object):

    def __init__(self, infd, outfd):
        self.reader = dapwire.fd_reader(infd)
        self.editor = dapwire.fd_writer(outfd)
        self.init_request = None
        self.agent = None           # the agent's writer once connected
        self.agent_sock = None
        self.process = None
        self.launched = False
        self.ended = thread.allocate_lock()   # released when the session is over
        self.ended.acquire()
        self.ended_once = False
        self.lock = thread.allocate_lock()
        self.output_threads = 0
        self.terminated_sent = False
        self.disconnect_seq = None
        self.pending = {}           # seq -> request relayed and not answered
        self.disconnect_answered = False
        self.watched = False     # the program's end is told
        # Once the program runs, only watch_program waits for it: a second
        # waiter (poll) could reap it first and leave that wait failing.
        self.reaped = False

    # ---------------------------------------------------------- editor side

    def run(self):
        thread.start_new_thread(self.read_editor, ())
        self.ended.acquire()
        self.shutdown()

    def end(self):
        self.lock.acquire()
        try:
            if self.ended_once:
                return
            self.ended_once = True
        finally:
            self.lock.release()
        self.ended.release()

    def read_editor(self):
        try:
            while True:
                try:
                    message = self.reader.read()
                except dapwire.BadMessage, e:
                    self.editor.error(e.message, str(e))
                    continue
                except dapwire.EndOfStream:
                    return
                if not self.handle(message):
                    return
        finally:
            self.end()

    def handle(self, message):
        """One message of the editor; False ends the session."""
        if message.get('type') != 'request' or not isinstance(message.get('command'), basestring):
            self.editor.error(message, 'not a request: a request has type "request" '
                                       'and a command')
            return True
        command = message['command']
        arguments = message.get('arguments', {})
        if arguments is None:
            arguments = {}
        if not isinstance(arguments, dict):
            self.editor.error(message, 'arguments of %s must be an object' % command)
            return True
        if command not in dapwire.REQUESTS:
            self.editor.error(message, 'unknown request %r' % str(command.encode('utf-8')))
            return True
        if command == 'initialize':
            if self.init_request is not None:
                self.editor.error(message, 'the session is initialized already')
                return True
            self.init_request = message
            self.editor.response(message, dapwire.CAPABILITIES)
            return True
        if self.init_request is None:
            self.editor.error(message, 'send initialize first')
            return True
        if command in ('launch', 'attach'):
            if self.agent is not None or self.process is not None:
                self.editor.error(message, 'a program is being debugged already')
                return True
            try:
                if command == 'launch':
                    self.launch(arguments)
                else:
                    self.attach(arguments)
            except LaunchError, e:
                self.editor.error(message, str(e))
                return True
            self.forward(dict(self.init_request, seq=0))
            self.forward(message)
            return True
        if self.agent is None:
            if command in ('disconnect', 'terminate'):
                self.editor.response(message)
                return command != 'disconnect'
            if self.launched or self.terminated_sent:
                self.editor.error(message, self.gone_text())
            else:
                self.editor.error(message, 'no program: send launch or attach first')
            return True
        if command == 'terminate' and self.launched:
            thread.start_new_thread(self.kill_later, ())
        if command == 'disconnect':
            terminate = arguments.get('terminateDebuggee', self.launched)
            if terminate is not True and terminate is not False:
                self.editor.error(message, "argument 'terminateDebuggee' must be boolean")
                return True
            if terminate and self.launched:
                thread.start_new_thread(self.kill_later, ())
            self.disconnect_seq = message.get('seq')
            self.forward(message)
            # The agent's answer, then the program's end, reach the editor
            # before the adapter leaves.
            deadline = time.time() + END_GRACE
            while self.agent is not None and not self.disconnect_answered \
                    and time.time() < deadline:
                time.sleep(0.02)
            if self.launched and terminate:
                self.wait_for_program(END_GRACE + 1)
            if not self.disconnect_answered:
                self.editor.response(message)    # the agent went first
            return False
        self.forward(message)
        return True

    def forward(self, message):
        """Relays a request; one that the agent leaves unanswered when its
        connection ends is answered with an error then."""
        seq = message.get('seq')
        self.lock.acquire()
        self.pending[seq] = message
        self.lock.release()
        agent = self.agent
        if agent is None or not agent.write(message, renumber=False):
            self.answer_pending(seq)

    def answer_pending(self, seq=None):
        self.lock.acquire()
        try:
            if seq is None:
                gone = self.pending.values()
                self.pending.clear()
            else:
                gone = [self.pending.pop(seq)]
        finally:
            self.lock.release()
        for message in gone:
            if message.get('seq') != 0:
                self.editor.error(message, self.gone_text())

    def gone_text(self):
        if self.launched:
            return 'the program has ended'
        return 'the connection to the program is closed'


    # ---------------------------------------------------------- starting

    def launch(self, args):
        program = args.get('program')
        if not isinstance(program, basestring) or not program:
            raise LaunchError("launch needs 'program', the path of the script")
        program_args = args.get('args', [])
        if program_args is None:
            program_args = []
        if not _string_list(program_args):
            raise LaunchError("'args' must be a list of strings")
        cwd = args.get('cwd')
        if cwd is not None and not isinstance(cwd, basestring):
            raise LaunchError("'cwd' must be a string")
        cwd = cwd and _native(cwd) or None
        if cwd is not None and not os.path.isdir(cwd):
            raise LaunchError('no directory %s' % cwd)
        env_changes = args.get('env', {})
        if env_changes is None:
            env_changes = {}
        if not isinstance(env_changes, dict) or [v for v in env_changes.values()
                                                 if v is not None and
                                                 not isinstance(v, basestring)]:
            raise LaunchError("'env' must map names to strings (or null to unset)")
        python = args.get('python', sys.executable)
        if not isinstance(python, basestring) or not python:
            raise LaunchError("'python' must be the path of an interpreter")
        for key in ('stopOnEntry', 'noDebug', 'everyEvent'):
            if key in args and args[key] is not True and args[key] is not False:
                raise LaunchError("'%s' must be boolean" % key)
        program = os.path.join(cwd or os.getcwd(), _native(program))
        if not os.path.isfile(program):
            raise LaunchError('no program %s' % program)

        env = dict(os.environ)
        for key, value in env_changes.items():
            key = _native(key)
            if value is None:
                env.pop(key, None)
            else:
                env[key] = _native(value)
        paths = [os.path.dirname(HERE)]
        native = self.native_module_dir()
        if native is not None:
            paths.append(native)
        if env.get('PYTHONPATH'):
            paths.append(env['PYTHONPATH'])
        env['PYTHONPATH'] = os.pathsep.join(paths)
        token = '%032x' % random.SystemRandom().getrandbits(128)
        env['QUARNELDB_TOKEN'] = token

        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.bind(('127.0.0.1', 0))
        server.listen(4)
        port = server.getsockname()[1]
        command = [_native(python), '-u', '-m', 'quarneldb.agent', '--connect',
                   '127.0.0.1:%d' % port]
        if args.get('everyEvent'):
            command.append('--every-event')
        command += ['--', program] + [_native(a) for a in program_args]
        try:
            devnull = open(os.devnull)
            try:
                process = subprocess.Popen(command, cwd=cwd, env=env, stdin=devnull,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           close_fds=True)
            finally:
                devnull.close()
        except OSError, e:
            server.close()
            raise LaunchError('cannot start %s: %s' % (python, e.strerror))
        self.process = process
        self.launched = True
        self.output_threads = 2
        thread.start_new_thread(self.pump_output, (process.stdout, 'stdout'))
        thread.start_new_thread(self.pump_output, (process.stderr, 'stderr'))
        try:
            sock = self.accept_agent(server, token)
        finally:
            server.close()
        if sock is None:
            status = process.poll()
            if status is None:
                self.kill()
                process.wait()
            # Its end is known here: later waits and kills have nothing to do.
            self.reaped = self.watched = True
            if status is None:
                raise LaunchError('the program did not start in %d seconds' % CONNECT_TIMEOUT)
            raise LaunchError('the interpreter ended with status %s before the program '
                              'started (see its output)' % status)
        self.connected(sock)
        thread.start_new_thread(self.watch_program, ())

    def native_module_dir(self):
        import imp
        try:
            f, path, desc = imp.find_module('quarnel25pydebug')
        except ImportError:
            return None
        if f is not None:
            f.close()
        return os.path.dirname(os.path.abspath(path))

    def accept_agent(self, server, token):
        """The agent's connection, once it has shown the token; None when the
        process ends or the time runs out first."""
        deadline = time.time() + CONNECT_TIMEOUT
        while time.time() < deadline:
            if self.process.poll() is not None:
                return None
            ready = select.select([server], [], [], 0.2)[0]
            if not ready:
                continue
            sock = server.accept()[0]
            sock.settimeout(10)
            try:
                try:
                    hello = dapwire.socket_reader(sock).read()
                except (dapwire.BadMessage, dapwire.EndOfStream, socket.error):
                    hello = {}
            finally:
                sock.settimeout(None)
            body = hello.get('body')
            if hello.get('event') == 'quarneldb/hello' and isinstance(body, dict) \
                    and body.get('token') == token:
                return sock
            sock.close()     # not our agent
        return None

    def attach(self, args):
        host = args.get('host', '127.0.0.1')
        port = args.get('port')
        if not isinstance(host, basestring) or not host:
            raise LaunchError("'host' must be a host name or address")
        if isinstance(port, bool) or not isinstance(port, (int, long)) \
                or not 0 < port < 65536:
            raise LaunchError("attach needs 'port', a number from 1 to 65535")
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(10)
        try:
            sock.connect((_native(host), port))
        except socket.error, e:
            sock.close()
            raise LaunchError('cannot connect to %s:%d: %s' % (host, port, e))
        sock.settimeout(None)
        self.connected(sock)

    def connected(self, sock):
        self.agent_sock = sock
        self.agent = dapwire.socket_writer(sock)
        thread.start_new_thread(self.read_agent, (dapwire.socket_reader(sock),))

    # ---------------------------------------------------------- agent side

    def read_agent(self, reader):
        try:
            while True:
                try:
                    message = reader.read()
                except dapwire.BadMessage:
                    continue
                except dapwire.EndOfStream:
                    break
                kind = message.get('type')
                if kind == 'response':
                    self.lock.acquire()
                    known = self.pending.pop(message.get('request_seq'), None)
                    self.lock.release()
                    if known is None:
                        continue     # not a request of this editor's
                if kind == 'response' and message.get('request_seq') == 0:
                    continue     # the agent's answer to the relayed initialize
                if kind == 'event' and message.get('event') in ('exited', 'terminated') \
                        and self.launched:
                    continue     # told from the process itself, once it has ended
                if kind == 'event' and message.get('event') == 'terminated':
                    self.terminated_sent = True
                answered = kind == 'response' and message.get('command') == 'disconnect' \
                    and message.get('request_seq') == self.disconnect_seq
                self.editor.write(message)
                if answered:
                    self.disconnect_answered = True
        finally:
            self.agent = None
            self.answer_pending()
            if not self.launched and not self.terminated_sent:
                self.terminated_sent = True
                self.editor.event('terminated')

    def pump_output(self, stream, category):
        decoder = codecs.getincrementaldecoder('utf-8')('replace')
        try:
            while True:
                try:
                    data = os.read(stream.fileno(), 65536)
                except OSError:
                    data = ''
                text = decoder.decode(data, not data)
                if text:
                    self.editor.event('output', {'category': category, 'output': text})
                if not data:
                    break
        finally:
            self.lock.acquire()
            self.output_threads -= 1
            self.lock.release()

    def watch_program(self):
        status = self.process.wait()
        self.reaped = True
        while self.output_threads > 0:
            time.sleep(0.02)
        if status < 0:
            status = 128 - status
        self.editor.event('exited', {'exitCode': status})
        self.editor.event('terminated')
        self.terminated_sent = True
        self.watched = True

    def wait_for_program(self, seconds):
        deadline = time.time() + seconds
        while not self.reaped and time.time() < deadline:
            time.sleep(0.05)
        while not self.watched and time.time() < deadline + 1:
            time.sleep(0.02)

    def kill_later(self):
        self.wait_for_program(END_GRACE)
        self.kill()

    def kill(self):
        if self.process is not None and not self.reaped:
            try:
                os.kill(self.process.pid, signal.SIGKILL)
            except OSError:
                pass

    def shutdown(self):
        """The editor has gone or disconnected: a launched program ends (the
        agent ends it when its connection closes, or it is killed), an
        attached one runs on."""
        sock = self.agent_sock
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except socket.error:
                pass
            sock.close()
        if self.launched:
            self.wait_for_program(END_GRACE)
            self.kill()


class LaunchError(Exception):
    pass


def main():
    # Nothing but protocol may reach the editor's stream.
    out = os.dup(1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    Adapter(0, out).run()
    return 0


if __name__ == '__main__':
    sys.exit(main())
