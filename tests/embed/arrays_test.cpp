// Every fixed-size array of the module at its size and one past it, where the
// code moves to the heap or wraps around: the input wait's descriptor set (8,
// the stream's own included), the per-code record of lines without a stop,
// the pathname table's inline nesting levels (16), the file comparison's name
// buffers (512 bytes, the NUL included) and the in-place copy of a frame's
// file name (256 bytes, the NUL included). The sanitizer build
// of these programs sees a write past an array; both builds check the answers.
#include "embed.h"

namespace {

std::string run_cases(const std::string &source) {
    return embed::run_ok("import os, sys, qdtest\nqd = qdtest.qd\n" + source);
}

TEST(FixedArrays, InputWaitAtItsStackSetAndOneMore) {
    embed::accounted([] {
        // The stream takes a slot: 7 listed descriptors fill the set, 8 go to
        // the heap. Only the last one listed is ready, so every slot is read.
        EXPECT_EQ(run_cases(R"(
class Conn(object):
    def __init__(self, fd):
        self.fd = fd
    def fileno(self):
        return self.fd
for listed in (6, 7, 8, 9):
    fds = [os.pipe() for i in range(listed + 1)]
    try:
        stream = os.fdopen(fds[0][0], 'r')
        conns = [Conn(r) for r, w in fds[1:]]
        os.write(fds[-1][1], 'x')
        result = qd.WaitForInput(stream, conns)
        assert result == 0, (listed, result)
        os.write(fds[0][1], 'y')
        result = qd.WaitForInput(stream, conns)
        assert result == 1, (listed, result)
        stream.close()
    finally:
        for r, w in fds[1:]:
            os.close(r)
        for r, w in fds:
            os.close(w)
)"),
                  "");
    });
}

// A function whose lines all carry a breakpoint of another file: each line's
// "no stop here" is remembered for the code (a heap record of one bit per
// line, sized to the code's lines: the sanitizer sees a write past it). A
// breakpoint of this file on its last line then stops.
TEST(FixedArrays, LineMemoAtItsLinesAndOneMore) {
    embed::accounted([] {
        EXPECT_EQ(run_cases(R"(
scratch = qdtest.Scratch('memo')
for count in (7, 8, 9, 10):
    body = ''.join(['    v%d = %d\n' % (i, i) for i in range(count)])
    path = scratch.write('memo%d.py' % count, 'def f():\n' + body + '    return 0\n')
    other = scratch.write('other%d.py' % count, '\n' * (count + 3))
    client = qdtest.Client(files=True)
    client.init()
    for line in range(2, count + 2):
        qd.set_break(other, line, 1, 0, None, 0)
    g = qdtest.run_file(path)
    qdtest.trace(g['f'])
    qdtest.trace(g['f'])
    last = count + 1
    qd.set_break(path, last, 1, 0, None, 0)
    qdtest.trace(g['f'])
    stops = [e for e in client.log if e.startswith('line memo')]
    assert stops == ['line memo%d.py:f:%d' % (count, last)], (count, client.log)
    qd.destroy()
    g.clear()
scratch.remove()
)"),
                  "");
    });
}

// Code nested 15, 16, 17 and 18 deep: the pathname table registers every level
// (the walk leaves its inline levels for the heap past 16), so a breakpoint in
// the innermost function, under another spelling of the file, stops.
TEST(FixedArrays, PathnameWalkAtItsInlineLevelsAndOneMore) {
    embed::accounted([] {
        EXPECT_EQ(run_cases(R"(
scratch = qdtest.Scratch('nest')
for depth in (15, 16, 17, 18):
    lines = []
    for i in range(depth):
        lines.append('    ' * i + 'def f%d():' % i)
    lines.append('    ' * depth + 'return 7')
    for i in range(depth - 1, 0, -1):
        lines.append('    ' * i + 'return f%d()' % i)
    path = scratch.write('nest%d.py' % depth, '\n'.join(lines) + '\n')
    client = qdtest.Client(files=True)
    client.init()
    qd.set_break(scratch.dir + '//nest%d.py' % depth, depth + 1, 1, 0, None, 0)
    g = qdtest.run_file(path)
    assert qdtest.trace(g['f0']) == 7
    stops = [e for e in client.log if e.startswith('line nest')]
    assert stops == ['line nest%d.py:f%d:%d' % (depth, depth - 1, depth + 1)], (depth, client.log)
    qd.destroy()
    g.clear()
scratch.remove()
)"),
                  "");
    });
}

// File names of 509, 510, 511 and 512 characters: with the suffix of the
// compiled file and the NUL, 510 is the longest kept on the stack. The
// breakpoint names the file with a doubled slash, which only the file
// comparison finds to be the same file.
TEST(FixedArrays, FileComparisonAtItsNameBufferAndOneMore) {
    embed::accounted([] {
        EXPECT_EQ(run_cases(R"(
scratch = qdtest.Scratch('long')
for length in (509, 510, 511, 512):
    # Directories of 200 characters at most, the last one cut to fit.
    d = scratch.dir
    while len(d) + 201 + len('/m.py') < length:
        d += '/' + 'n' * 200
    d += '/' + 'n' * (length - len('/m.py') - len(d) - 1)
    if not os.path.isdir(d):
        os.makedirs(d)
    path = d + '/m.py'
    assert len(path) == length, (len(path), length)
    f = open(path, 'w')
    f.write('def f():\n    a = 1\n    return a\n')
    f.close()
    client = qdtest.Client(files=True)
    client.init(resolve_bp_files=0)
    qd.set_break(d + '//m.py', 2, 1, 0, None, 0)
    g = qdtest.run_file(path)
    qdtest.trace(g['f'])
    stops = [e for e in client.log if e.startswith('line m.py')]
    assert stops == ['line m.py:f:2'], (length, client.log)
    qd.destroy()
    g.clear()
scratch.remove()
)"),
                  "");
    });
}

// A module whose __file__ (a compiled file's name) is 254 to 257 characters:
// its copy, cut back to the source name, is made in place up to 255 bytes and
// on the heap past them, both when a frame's name is asked and when the module
// is registered; a breakpoint set under the source name stops in it.
TEST(FixedArrays, FrameFileNameAtItsInPlaceCopyAndOneMore) {
    embed::accounted([] {
        EXPECT_EQ(run_cases(R"(
import imp
for length in (254, 255, 256, 257):
    source = '/' + 'q' * (length - len('/.pyc')) + '.py'
    compiled = source + 'c'
    assert len(compiled) == length, (len(compiled), length)
    client = qdtest.Client(files=True)
    client.init()
    qd.set_break(source, 3, 1, 0, None, 0)
    m = imp.new_module('inplace')
    m.__file__ = compiled
    exec compile('import sys\ndef f():\n    return sys._getframe()\n', compiled, 'exec') in m.__dict__
    assert qd.get_frame_file(m.f()) == source, length
    assert qd.register_module(m) == source, length
    qdtest.trace(m.f)
    stops = [e for e in client.log if e.startswith('line qq')]
    assert stops == ['line ' + os.path.basename(compiled) + ':f:3'], (length, client.log)
    qd.destroy()
    m.__dict__.clear()
)"),
                  "");
    });
}

}  // namespace
