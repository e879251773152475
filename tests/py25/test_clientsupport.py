"""The services for the client's own loop in the real interpreter: the wait
for input on a file and the debug connection (pipes, socket pairs, a file whose
C stream already holds bytes), the copy into a writable buffer, and the
write-back of a stopped frame's edited locals."""
import array
import os
import resource
import signal
import socket
import sys
import time
import unittest

import quarnel25pydebug as qd
from qdtest import TracerTest, trace, cases, expand_cases


class Conn(object):
    """A stand-in for a connection object: fileno() answers `fd` (or raises
    it, when it is an exception) and counts its calls."""

    def __init__(self, fd):
        self.fd = fd
        self.calls = 0

    def fileno(self):
        self.calls += 1
        if isinstance(self.fd, Exception):
            raise self.fd
        return self.fd


class WaitTest(TracerTest):

    def setUp(self):
        TracerTest.setUp(self)
        self.closing = []

    def tearDown(self):
        self.close_all()
        self.closing = None
        TracerTest.tearDown(self)

    def close_all(self):
        """Closes every file, socket and descriptor in self.closing, and
        empties it."""
        for thing in self.closing:
            try:
                if isinstance(thing, int):
                    os.close(thing)
                else:
                    thing.close()
            except (OSError, socket.error):
                pass
        self.closing = []

    def pipe_file(self, read_fd_at=None):
        r, w = os.pipe()
        if read_fd_at is not None:
            os.dup2(r, read_fd_at)
            os.close(r)
            r = read_fd_at
        f = os.fdopen(r)
        self.closing.extend([f, w])
        return f, w

    def socket_pair(self):
        a, b = socket.socketpair()
        self.closing.extend([a, b])
        return a, b


class WaitForInputTest(WaitTest):

    @cases([
        # name, written to the file's pipe, lines read first, sent on the
        # connection, connection listed, result, fileno calls
        ('five bytes buffered', 'ab\ncdefg', 1, 'x', True, 5, 0),
        ('empty list, file ready', 'x', 0, None, False, 1, 0),
        ('both ready: the file', 'x', 0, 'y', True, 1, 1),
        ('only the connection', None, 0, 'y', True, 0, 1),
    ])
    def test_ready(self, in_pipe, lines, on_socket, listed, result, calls):
        f, w = self.pipe_file()
        if in_pipe:
            os.write(w, in_pipe)
        for i in range(lines):
            f.readline()
        a, b = self.socket_pair()
        if on_socket:
            b.send(on_socket)
        conn = Conn(a.fileno())
        items = []
        if listed:
            items.append(conn)
        self.assertEqual(qd.WaitForInput(f, items), result)
        self.assertEqual(conn.calls, calls)

    def test_regular_file_read_ahead(self):
        path = self.scratch.write('five.txt', 'line 1\n' * 5)
        f = open(path)
        try:
            f.readline()
            conn = Conn(ValueError('not asked'))
            self.assertEqual(qd.WaitForInput(f, [conn]), 28)
            f.readline()
            self.assertEqual(qd.WaitForInput(f, [conn]), 21)
            self.assertEqual(conn.calls, 0)
        finally:
            f.close()

    def test_iteration_read_ahead(self):
        # next() reads ahead into the file object, leaving the C stream empty.
        path = self.scratch.write('five.txt', 'line 1\n' * 5)
        f = open(path)
        try:
            f.next()
            conn = Conn(ValueError('not asked'))
            self.assertEqual(qd.WaitForInput(f, [conn]), 28)
            self.assertEqual(conn.calls, 0)
        finally:
            f.close()

    def test_raw_socket_connection(self):
        f, w = self.pipe_file()
        a, b = self.socket_pair()
        b.send('y')
        # The socket objects themselves have fileno.
        self.assertEqual(qd.WaitForInput(f, [a]), 0)

    def test_no_stream(self):
        f, w = self.pipe_file()
        f.close()
        conn = Conn(ValueError('not asked'))
        for first in ['stdin', None, 0, f]:
            self.assertEqual(qd.WaitForInput(first, [conn]), -1)
        self.assertEqual(conn.calls, 0)

    def test_negative_descriptor_left_out(self):
        f, w = self.pipe_file()
        a, b = self.socket_pair()
        closed, other = socket.socketpair()
        other.close()
        closed.close()          # a closed raw socket's fileno() is -1
        self.assertEqual(closed.fileno(), -1)
        b.send('y')
        self.assertEqual(qd.WaitForInput(f, [closed, Conn(-1), a]), 0)

    def test_failing_fileno_is_raised(self):
        f, w = self.pipe_file()
        a, b = self.socket_pair()
        wrapper = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        wrapper.close()         # a closed wrapper's fileno() raises
        try:
            qd.WaitForInput(f, [a, wrapper])
        except socket.error, e:
            self.assertEqual(e.args[0], 9)
        else:
            self.fail('no error from a closed socket')
        self.assertRaises(IOError, qd.WaitForInput, f, [Conn(IOError('gone'))])
        self.assertRaises(TypeError, qd.WaitForInput, f, [Conn('3')])
        self.assertRaises(AttributeError, qd.WaitForInput, f, [5])

    def test_list_subclass_and_tuple_refused(self):
        class Sockets(list):
            pass
        f, w = self.pipe_file()
        a, b = self.socket_pair()
        self.assertRaises(SystemError, qd.WaitForInput, f, Sockets([a]))
        self.assertRaises(TypeError, qd.WaitForInput, f, (a,))

    def test_descriptors_of_1024_and_more(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 1700:
            return      # the process may not open them
        if soft != resource.RLIM_INFINITY and soft < 1700:
            resource.setrlimit(resource.RLIMIT_NOFILE, (1700, hard))
        try:
            f, w = self.pipe_file(read_fd_at=1600)
            a, b = self.socket_pair()
            os.dup2(a.fileno(), 1500)
            self.closing.append(1500)
            b.send('y')
            self.assertEqual(qd.WaitForInput(f, [Conn(1500)]), 0)
            os.write(w, 'x')
            self.assertEqual(qd.WaitForInput(f, [Conn(1500)]), 1)
        finally:
            self.close_all()
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    def test_signal_does_not_end_the_wait(self):
        seen = []
        def handler(signum, frame):
            seen.append(signum)
        old = signal.signal(signal.SIGUSR1, handler)
        try:
            f, w = self.pipe_file()
            parent = os.getpid()
            pid = os.fork()
            if pid == 0:
                # The waiting process holds the interpreter lock: the signal
                # and the input come from another process.
                try:
                    time.sleep(0.05)
                    os.kill(parent, signal.SIGUSR1)
                    time.sleep(0.05)
                    os.write(w, 'x')
                finally:
                    os._exit(0)
            result = qd.WaitForInput(f, [])
            os.waitpid(pid, 0)
        finally:
            signal.signal(signal.SIGUSR1, old)
        self.assertEqual(result, 1)
        self.assertEqual(seen, [signal.SIGUSR1])

WaitForInputTest = expand_cases(WaitForInputTest)


class CopyIntoBufferTest(TracerTest):

    @cases([
        ('at 0', 0, '0123456789', 10, '0123456789......'),
        ('cut at the end', 10, '0123456789', 6, '..........012345'),
        ('at the end', 16, '0123456789', 0, '................'),
        ('no data', 3, '', 0, '................'),
        ('NUL bytes', 5, 'a\0b\0\0c', 6, '.....a\0b\0\0c.....'),
        ('NUL bytes cut', 13, 'a\0b\0\0c', 3, '.............a\0b'),
    ])
    def test_copies_what_fits(self, offset, data, count, after):
        buf = array.array('c', '.' * 16)
        self.assertEqual(qd.CopyIntoBuffer(buf, offset, data), count)
        self.assertEqual(buf.tostring(), after)

    @cases([
        ('below 0', -1),
        ('past the end', 17),
        ('far below', -2147483648),
        ('far past', 2147483647),
    ])
    def test_offset_outside_refused(self, offset):
        buf = array.array('c', '.' * 16)
        self.assertRaises(ValueError, qd.CopyIntoBuffer, buf, offset, 'x\0y')
        self.assertEqual(buf.tostring(), '.' * 16)

    def test_buffers(self):
        # Items of any size count in bytes; data may be a read-only buffer.
        ints = array.array('i', [0, 0])
        self.assertEqual(qd.CopyIntoBuffer(ints, 0, buffer('\1\0\0\0\2\0\0\0\3')), 8)
        self.assertEqual(list(ints), [1, 2])
        # A view of the destination itself: the copy overlaps.
        buf = array.array('c', 'abcdefgh')
        self.assertEqual(qd.CopyIntoBuffer(buf, 2, buffer(buf, 0, 6)), 6)
        self.assertEqual(buf.tostring(), 'ababcdef')
        for dest, message in [('abc', 'Cannot use string as modifiable buffer'),
                              (buffer('abc'), 'buffer is read-only'),
                              ([], 'argument 1 must be read-write buffer, not list')]:
            try:
                qd.CopyIntoBuffer(dest, 0, 'x')
            except TypeError, e:
                self.assertEqual(str(e), message)
            else:
                self.fail('%r taken as a writable buffer' % (dest,))

CopyIntoBufferTest = expand_cases(CopyIntoBufferTest)


def edited():
    x = 1
    x = x     # the stop
    return x

STOP_LINE = edited.func_code.co_firstlineno + 2


class LocalsWriteBackTest(TracerTest):

    @cases([
        ('edited, not written back', 'set', None, 1),
        ('edited, locals_to_fast', 'set', 'locals_to_fast', 5),
        ('edited, PyFrame_LocalsToFast 0', 'set', 0, 5),
        ('deleted, locals_to_fast', 'del', 'locals_to_fast', 1),
        ('deleted, PyFrame_LocalsToFast 0', 'del', 0, 1),
        ('deleted, PyFrame_LocalsToFast 1', 'del', 1, UnboundLocalError),
    ])
    def test_stopped_frame(self, edit, write, result):
        def at_stop(frame):
            names = frame.f_locals
            if edit == 'set':
                names['x'] = 5
            else:
                del names['x']
            if write == 'locals_to_fast':
                self.assertEqual(qd.locals_to_fast(frame), None)
            elif write is not None:
                self.assertEqual(qd.PyFrame_LocalsToFast(frame, write), None)
            qd.continue_run()
        self.client.commands = [at_stop]
        self.client.init()
        qd.set_break(__file__.replace('.pyc', '.py'), STOP_LINE, 1, 0, None, 0)
        qd.continue_run()
        if isinstance(result, type):
            self.assertRaises(result, trace, edited)
        else:
            self.assertEqual(trace(edited), result)
        self.assertEqual(self.client.log, ['line edited:%d' % STOP_LINE])

    def test_argument_errors(self):
        frame = sys._getframe()
        self.assertRaises(TypeError, qd.locals_to_fast)
        self.assertRaises(TypeError, qd.locals_to_fast, 1)
        self.assertRaises(TypeError, qd.PyFrame_LocalsToFast, frame)
        self.assertRaises(TypeError, qd.PyFrame_LocalsToFast, frame, 'x')
        self.assertRaises(TypeError, qd.PyFrame_LocalsToFast, None, 1)

LocalsWriteBackTest = expand_cases(LocalsWriteBackTest)



POLL_STACK_SLOTS = 8    # the wait's own array: the file and seven others


class WaitListTest(WaitTest):
    """What the list's items answer, and lists of every length around the
    wait's fixed array."""

    def test_end_of_file_after_a_line_is_ready(self):
        f, w = self.pipe_file()
        os.write(w, 'ab\n')
        f.readline()
        os.close(w)
        self.closing.remove(w)
        a, b = self.socket_pair()
        conn = Conn(a.fileno())
        self.assertEqual((qd.WaitForInput(f, [conn]), conn.calls), (1, 1))

    @cases([
        # name, items before the ready connection (I: an idle socket,
        # C: a closed descriptor), result
        ('fileno -7 left out', [-7], 0),
        ('a closed descriptor', ['C'], -1),
    ])
    def test_items(self, before, result):
        f, w = self.pipe_file()
        a, b = self.socket_pair()
        b.send('y')
        items = []
        for item in before:
            if item == 'C':
                fd = os.dup(a.fileno())
                os.close(fd)
                item = fd
            items.append(Conn(item))
        self.assertEqual(qd.WaitForInput(f, items + [a]), result)

    def test_fileno_past_an_int(self):
        f, w = self.pipe_file()
        try:
            qd.WaitForInput(f, [Conn(0), Conn(1 << 40)])
        except OverflowError, e:
            self.assertEqual(str(e), 'file descriptor out of range')
        else:
            self.fail('a descriptor past an int was taken')

    def test_fileno_that_empties_the_list(self):
        # The slots it took away are no descriptor.
        f, w = self.pipe_file()
        a, b = self.socket_pair()
        items = []
        class Clearing(object):
            def fileno(self):
                del items[:]
                return -1
        items.extend([Clearing(), Conn(a.fileno())])
        os.write(w, 'x')
        self.assertEqual(qd.WaitForInput(f, items), 1)
        self.assertEqual(items, [])

    def test_fileno_that_closes_the_file(self):
        # No stream to wait on any more.
        f, w = self.pipe_file()
        a, b = self.socket_pair()
        class Closing(object):
            calls = 0
            def fileno(self):
                Closing.calls += 1
                f.close()
                return a.fileno()
        self.assertEqual(qd.WaitForInput(f, [Closing()]), -1)
        self.assertEqual(Closing.calls, 1)

    @cases([
        # name, items in the list (the last one the ready connection)
        ('a list that leaves the array room', POLL_STACK_SLOTS - 2),
        ('a list that fills the array', POLL_STACK_SLOTS - 1),
        ('one more than the array', POLL_STACK_SLOTS),
        ('two more', POLL_STACK_SLOTS + 1),
        ('many more', 200),
    ])
    def test_lists_around_the_fixed_array(self, count):
        # Only the last item has input: it must be among those waited on.
        # Should it be left out, the alarm puts input on the file instead, and
        # the answer is 1, not a hang.
        f, w = self.pipe_file()
        idle, idle_peer = self.socket_pair()
        a, b = self.socket_pair()
        b.send('y')
        items = [Conn(idle.fileno()) for i in range(count - 1)] + [Conn(a.fileno())]
        old = signal.signal(signal.SIGALRM, lambda signum, frame: os.write(w, 'x'))
        signal.alarm(20)
        try:
            result = qd.WaitForInput(f, items)
        finally:
            signal.alarm(0)
            signal.signal(signal.SIGALRM, old)
        self.assertEqual(result, 0)
        self.assertEqual([c.calls for c in items], [1] * count)

WaitListTest = expand_cases(WaitListTest)


def keeps_x():
    x = 1
    frame = sys._getframe()
    del frame.f_locals['x']
    errors = []
    for args in [(frame,), (frame, '1')]:
        try:
            qd.PyFrame_LocalsToFast(*args)
        except TypeError, e:
            errors.append(str(e))
    return errors, x


class LocalsArgumentErrorsTest(TracerTest):

    def test_refused_calls_leave_the_frame_alone(self):
        errors, x = keeps_x()
        self.assertEqual(errors, ['PyFrame_LocalsToFast() takes exactly 2 arguments (1 given)',
                                  'an integer is required'])
        self.assertEqual(x, 1)
        for args, message in [((), 'locals_to_fast() takes exactly 1 argument (0 given)'),
                              ((1,), 'locals_to_fast() argument 1 must be frame, not int')]:
            try:
                qd.locals_to_fast(*args)
            except TypeError, e:
                self.assertEqual(str(e), message)
            else:
                self.fail('locals_to_fast%r accepted' % (args,))


if __name__ == '__main__':
    unittest.main()
