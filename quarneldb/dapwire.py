"""The debug protocol's framing, shared by the adapter and the agent: a
header block ("Content-Length: N", CR LF, an empty line), then N bytes of
JSON. Also the capabilities both of them announce, and the shapes of
responses and events.

A reader tells three outcomes apart:
- a message (a dict);
- BadMessage: the framing held but the message is unusable (a header block
  without a length, a body that is not JSON or not an object); the caller
  answers with an error and reads on;
- EndOfStream / Oversize: the stream ended, broke, or announced a message
  over the size limit (the rest of the stream cannot be trusted): the
  session ends.
"""
import errno
import os
import re
import socket
import thread

from quarneldb import dapjson

MAX_MESSAGE = 16 * 1024 * 1024
MAX_HEADER = 8192

CAPABILITIES = {
    'supportsConfigurationDoneRequest': True,
    'supportsConditionalBreakpoints': True,
    'supportsHitConditionalBreakpoints': True,
    'supportsLogPoints': True,
    'supportsEvaluateForHovers': True,
    'supportsSetVariable': True,
    'supportsTerminateRequest': True,
    'supportsExceptionInfoRequest': True,
    'supportsExceptionOptions': True,
    'supportsExceptionFilterOptions': True,
    'supportsDelayedStackTraceLoading': True,
    'supportsLoadedSourcesRequest': True,
    'supportTerminateDebuggee': True,
    'supportsVariablePaging': True,
    'exceptionBreakpointFilters': [
        {'filter': 'raised', 'label': 'Raised Exceptions', 'default': False,
         'supportsCondition': True,
         'conditionDescription': 'Only these exception types, comma-separated '
                                 '(e.g. "ValueError, mymod.Error")'},
        {'filter': 'uncaught', 'label': 'Uncaught Exceptions', 'default': True},
    ],
}


# The requests the agent answers (the adapter refuses others itself).
REQUESTS = ('initialize', 'launch', 'attach', 'configurationDone', 'setBreakpoints',
            'setExceptionBreakpoints', 'threads', 'stackTrace', 'scopes', 'variables',
            'evaluate', 'setVariable', 'continue', 'next', 'stepIn', 'stepOut', 'pause',
            'exceptionInfo', 'loadedSources', 'disconnect', 'terminate')


class EndOfStream(Exception):
    pass


class Oversize(EndOfStream):
    pass


class BadMessage(Exception):
    def __init__(self, text, message=None):
        Exception.__init__(self, text)
        self.message = message   # the decoded message, when there was one


_LENGTH = re.compile(r'^content-length:\s*(\d+)\s*$', re.I)


class Reader(object):
    """Reads framed messages through recv(n), which returns '' at the end."""

    def __init__(self, recv, limit=MAX_MESSAGE):
        self.recv = recv
        self.limit = limit
        self.buf = ''

    def _fill(self):
        try:
            data = self.recv(65536)
        except (socket.error, OSError, IOError), e:
            raise EndOfStream('connection broken: %s' % (e,))
        if not data:
            raise EndOfStream('end of stream')
        self.buf += data

    def read(self):
        while True:
            end = self.buf.find('\r\n\r\n')
            if end >= 0:
                break
            if len(self.buf) > MAX_HEADER:
                raise Oversize('header block over %d bytes' % MAX_HEADER)
            self._fill()
        header, self.buf = self.buf[:end], self.buf[end + 4:]
        length = None
        for line in header.split('\r\n'):
            m = _LENGTH.match(line)
            if m is not None:
                length = int(m.group(1))
        if length is None:
            raise BadMessage('header without Content-Length: %r' % header[:200])
        if length > self.limit:
            raise Oversize('message of %d bytes is over the limit of %d' % (length, self.limit))
        while len(self.buf) < length:
            self._fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        try:
            message = dapjson.loads(body)
        except dapjson.JSONError, e:
            raise BadMessage('malformed JSON: %s' % e)
        if not isinstance(message, dict):
            raise BadMessage('a message must be a JSON object')
        return message


def socket_reader(sock):
    return Reader(sock.recv)


def no_delay(sock):
    """Each message goes out at once: small requests (pause) would wait
    for the peer's delayed acknowledgement otherwise."""
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except (socket.error, AttributeError):
        pass


def fd_reader(fd):
    return Reader(lambda n: os.read(fd, n))


class Writer(object):
    """Writes framed messages, one at a time, through send(data), which
    writes all of it. Numbers the messages it sends (a relayed request keeps
    its number: the answer refers to it); after a failure (the peer has
    gone) writes nothing more and says so through `broken`."""

    def __init__(self, send):
        self.send = send
        self.lock = thread.allocate_lock()
        self.seq = 0
        self.broken = False

    def write(self, message, renumber=True):
        self.lock.acquire()
        try:
            if self.broken:
                return False
            if renumber:
                self.seq += 1
                message = dict(message, seq=self.seq)
            body = dapjson.dumps(message)
            try:
                self.send('Content-Length: %d\r\n\r\n%s' % (len(body), body))
            except (socket.error, OSError, IOError):
                self.broken = True
                return False
            return True
        finally:
            self.lock.release()

    def event(self, name, body=None):
        message = {'type': 'event', 'event': name}
        if body is not None:
            message['body'] = body
        return self.write(message)

    def response(self, request, body=None):
        message = {'type': 'response', 'request_seq': _seq_of(request), 'success': True,
                   'command': _command_of(request)}
        if body is not None:
            message['body'] = body
        return self.write(message)

    def error(self, request, text):
        return self.write(error_response(request, text))


def error_response(request, text):
    return {'type': 'response', 'request_seq': _seq_of(request), 'success': False,
            'command': _command_of(request), 'message': text,
            'body': {'error': {'id': 1, 'format': text, 'showUser': False}}}


def _seq_of(request):
    if isinstance(request, dict):
        seq = request.get('seq')
        if isinstance(seq, (int, long)) and not isinstance(seq, bool):
            return seq
    return 0


def _command_of(request):
    if isinstance(request, dict):
        command = request.get('command')
        if isinstance(command, basestring):
            return command
    return ''


def socket_writer(sock):
    no_delay(sock)
    return Writer(sock.sendall)


def fd_writer(fd):
    def send(data):
        while data:
            try:
                n = os.write(fd, data)
            except OSError, e:
                if e.errno == errno.EINTR:
                    continue
                raise
            data = data[n:]
    return Writer(send)
