// The services for the client's own loop: the wait for input on a file and the debug
// connection (real pipes, socket pairs and C streams), the copy into a writable
// buffer, and the write-back of edited locals of a stopped frame.
#include "client.h"

#include "host/src/internal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using pyhost::Ref;

// An object whose fileno() runs `fn`, counting its calls.
struct FilenoObject {
    Ref obj;
    std::shared_ptr<int> calls = std::make_shared<int>(0);
};

FilenoObject fileno_object(std::function<PyObject *()> fn) {
    FilenoObject o;
    std::shared_ptr<int> calls = o.calls;
    Ref methods(PyDict_New());
    PyDict_SetItemString(methods, "fileno", pyhost::native("fileno", [fn, calls](PyObject *) -> PyObject * {
                             ++*calls;
                             return fn();
                         }));
    Ref cls(_PyHost_NewStyleClass("Conn", methods));
    o.obj = Ref(PyObject_CallObject(cls, nullptr));
    return o;
}

FilenoObject fd_object(int fd) {
    return fileno_object([fd] { return PyInt_FromLong(fd); });
}

class WaitForInputTest : public ModuleTest {
protected:
    void TearDown() override {
        for (int fd : fds_) close(fd);
        ModuleTest::TearDown();
    }
    void ReleaseBeforeCheck() override {
        ModuleTest::ReleaseBeforeCheck();
        files_.clear();
    }
    int keep(int fd) {
        fds_.push_back(fd);
        return fd;
    }
    // A file object over the read end of a new pipe; *write_end gets the other end.
    PyObject *pipe_file(int *write_end, int read_fd_at = -1) {
        int p[2];
        EXPECT_EQ(0, pipe(p));
        if (read_fd_at >= 0) {
            EXPECT_EQ(read_fd_at, dup2(p[0], read_fd_at));
            close(p[0]);
            p[0] = read_fd_at;
        }
        *write_end = keep(p[1]);
        files_.push_back(Ref(PyFile_FromFile(fdopen(p[0], "r"), (char *)"<pipe>", (char *)"r", fclose)));
        return files_.back().get();
    }
    // A connected socket pair: [0] is the module's side, [1] the IDE's.
    std::pair<int, int> socket_pair() {
        int s[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, s));
        return {keep(s[0]), keep(s[1])};
    }
    static void put(int fd, const char *data) {
        ASSERT_EQ((ssize_t)strlen(data), write(fd, data, strlen(data)));
    }
    // WaitForInput(file, list): the int result's repr or the error's text.
    std::string wait(PyObject *file, PyObject *list) {
        Ref r = m("WaitForInput", {file, list});
        return r ? pyhost::repr(r) : pyhost::fetch_error();
    }
    std::vector<int> fds_;
    std::vector<Ref> files_;
};

// Which of the file and the connection has input decides the answer; bytes the
// file's stream already holds are answered at once, without asking the list.
TEST_F(WaitForInputTest, AnswersFromTheBufferTheFileOrTheConnection) {
    struct Case {
        const char *what;
        const char *in_pipe;    // written to the file's pipe
        bool read_a_line;       // the file reads one line first
        bool end_of_file;       // the pipe's writer has gone
        const char *on_socket;  // sent by the IDE's side
        bool with_socket;       // the connection is in the list
        const char *result;
        int fileno_calls;
    } const cases[] = {
        {"5 bytes buffered", "ab\ncdefg", true, false, "x", true, "5", 0},
        {"empty list, file ready", "x", false, false, nullptr, false, "1", 0},
        {"both ready: the file", "x", false, false, "y", true, "1", 1},
        {"only the connection", nullptr, false, false, "y", true, "0", 1},
        {"a line read, nothing left, the writer gone", "ab\n", true, true, nullptr, true, "1", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int w;
        PyObject *file = pipe_file(&w);
        if (c.in_pipe) put(w, c.in_pipe);
        if (c.read_a_line) {
            ASSERT_TRUE(pyhost::call_method(file, "readline"));
        }
        if (c.end_of_file) {
            close(w);
            fds_.pop_back();
        }
        std::pair<int, int> s = socket_pair();
        if (c.on_socket) put(s.second, c.on_socket);
        FilenoObject conn = fd_object(s.first);
        Ref list = c.with_socket ? pyhost::list({conn.obj}) : pyhost::list({});
        EXPECT_EQ(c.result, wait(file, list));
        EXPECT_EQ(c.fileno_calls, *conn.calls);
    }
}

// What iteration has read ahead into the file object counts as well: the stream
// itself holds nothing then.
TEST_F(WaitForInputTest, BytesIterationReadAheadAreReady) {
    int w;
    PyObject *file = pipe_file(&w);
    put(w, "ab\ncdefg");
    close(w);
    fds_.pop_back();
    Ref line(PyIter_Next(file));
    ASSERT_TRUE(line) << pyhost::fetch_error();
    FilenoObject conn = fd_object(0);
    EXPECT_EQ("5", wait(file, pyhost::list({conn.obj})));
    EXPECT_EQ(0, *conn.calls);
}

// No file to wait on is no error: -1, and the list is not looked at.
TEST_F(WaitForInputTest, NoStreamGivesMinusOne) {
    int w;
    PyObject *closed = pipe_file(&w);
    ASSERT_TRUE(pyhost::call_method(closed, "close"));
    FilenoObject failing = fileno_object([]() -> PyObject * {
        PyErr_SetString(PyExc_ValueError, "not asked");
        return nullptr;
    });
    Ref list = pyhost::list({failing.obj});
    for (PyObject *first : {pyhost::str("stdin").release(), pyhost::none().release(),
                            pyhost::integer(0).release(), (Py_INCREF(closed), closed)}) {
        Ref held(first);
        SCOPED_TRACE(pyhost::repr(first));
        EXPECT_EQ("-1", wait(first, list));
    }
    EXPECT_EQ(0, *failing.calls);
}

// What the list's items answer: negative descriptors are left out, failures are
// raised as they are, and odd lists are refused or survived.
TEST_F(WaitForInputTest, ListItems) {
    int w;
    PyObject *file = pipe_file(&w);
    std::pair<int, int> s = socket_pair();
    put(s.second, "y");  // only the connection has input
    Ref conn = fd_object(s.first).obj;
    int closed_fd = dup(s.first);
    close(closed_fd);
    Ref cleared;  // set below: a list that its item's fileno() empties
    FilenoObject clearing = fileno_object([&]() -> PyObject * {
        while (PyList_GET_SIZE(cleared.get()) > 0) PyObject_DelItem(cleared, pyhost::integer(0));
        return PyInt_FromLong(-1);
    });
    FilenoObject closing = fileno_object([&]() -> PyObject * {
        Ref r = pyhost::call_method(file, "close");
        return PyInt_FromLong(s.first);
    });
    Ref sub_cls(_PyHost_NewSubclass("ListSub", &PyList_Type, nullptr));
    Ref sub(PyObject_CallObject(sub_cls, nullptr));
    PyList_Append(sub, conn);
    struct Case {
        const char *what;
        Ref list;
        const char *result;
    } cases[] = {
        {"fileno -1 left out", pyhost::list({fd_object(-1).obj, conn}), "0"},
        {"fileno -7 left out", pyhost::list({fd_object(-7).obj, conn}), "0"},
        {"fileno raises", pyhost::list({conn, fileno_object([]() -> PyObject * {
                                                 PyErr_SetString(PyExc_IOError, "gone");
                                                 return nullptr;
                                             }).obj}),
         "IOError: gone"},
        {"fileno gives a str", pyhost::list({fileno_object([] { return PyString_FromString("3"); }).obj}),
         "TypeError: an integer is required"},
        {"fileno past an int", pyhost::list({fd_object(0).obj, fileno_object([] { return PyInt_FromLong(1L << 40); }).obj}),
         "OverflowError: file descriptor out of range"},
        {"no fileno", pyhost::list({conn, pyhost::integer(4)}), "AttributeError: 'int' object has no attribute 'fileno'"},
        {"a closed descriptor", pyhost::list({fd_object(closed_fd).obj, conn}), "-1"},
        {"a subclass of list", sub, "SystemError: bad argument to internal function"},
        {"a tuple", pyhost::tuple({conn}), "TypeError: argument 2 must be list, not tuple"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string got = wait(file, c.list);
        // The host names where the bad internal call was found; the message follows.
        size_t p = got.find("bad argument");
        if (p != std::string::npos && got.rfind("SystemError: ", 0) == 0) got = "SystemError: " + got.substr(p);
        EXPECT_EQ(c.result, got);
    }
    // An item's fileno() that empties the list: the slots it took away are no descriptor.
    cleared = pyhost::list({clearing.obj, conn});
    put(w, "x");
    EXPECT_EQ("1", wait(file, cleared));
    EXPECT_EQ(0, PyList_GET_SIZE(cleared.get()));
    // One that closes the file: no stream to wait on any more.
    EXPECT_EQ("-1", wait(file, pyhost::list({closing.obj})));
    EXPECT_EQ(1, *closing.calls);
    cleared = Ref();
}

// Descriptors past the 1024 a select read set holds: waited on all the same.
TEST_F(WaitForInputTest, DescriptorsOf1024AndMore) {
    struct rlimit lim;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    if (lim.rlim_max < 1700) GTEST_SKIP() << "the process may not open descriptor 1600";
    struct rlimit saved = lim;
    if (lim.rlim_cur < 1700) {
        lim.rlim_cur = 1700;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim));
    }
    int w;
    PyObject *file = pipe_file(&w, 1600);
    std::pair<int, int> s = socket_pair();
    int high = keep(dup2(s.first, 1500));
    ASSERT_EQ(1500, high);
    Ref list = pyhost::list({fd_object(high).obj});
    put(s.second, "y");
    EXPECT_EQ("0", wait(file, list));
    put(w, "x");
    EXPECT_EQ("1", wait(file, list));
    files_.clear();
    setrlimit(RLIMIT_NOFILE, &saved);
}

std::atomic<int> gSignals{0};
void count_signal(int) { gSignals++; }

// A signal that arrives while it waits does not end the wait: the input that comes
// after it is what the wait answers.
TEST_F(WaitForInputTest, ASignalDoesNotEndTheWait) {
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: the wait itself must go on
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
    gSignals = 0;
    int w;
    PyObject *file = pipe_file(&w);
    pthread_t waiter = pthread_self();
    std::thread other([&] {
        for (int i = 0; i < 3; i++) {
            usleep(20000);
            pthread_kill(waiter, SIGUSR1);
        }
        usleep(20000);
        put(w, "x");
    });
    std::string got = wait(file, pyhost::list({}));
    other.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ("1", got);
    EXPECT_EQ(3, gSignals.load());
}

// ---------------------------------------------------------------- CopyIntoBuffer

class CopyIntoBufferTest : public ModuleTest {};

TEST_F(CopyIntoBufferTest, CopiesWhatFitsAndRefusesOffsetsOutside) {
    const std::string ten = "0123456789";
    const std::string nuls("a\0b\0\0c", 6);
    struct Case {
        const char *what;
        int offset;
        std::string data;
        const char *result;  // the int, or the error
        std::string after;   // the 16 bytes of the buffer
    } const cases[] = {
        {"at 0", 0, ten, "10", "0123456789......"},
        {"cut at the end", 10, ten, "6", "..........012345"},
        {"at the end", 16, ten, "0", "................"},
        {"no data", 3, "", "0", "................"},
        {"NUL bytes", 5, nuls, "6", std::string(".....") + nuls + "....."},
        {"NUL bytes cut", 13, nuls, "3", std::string(".............") + nuls.substr(0, 3)},
        {"offset -1", -1, ten, "ValueError: offset -1 is outside the buffer of 16 bytes", "................"},
        {"offset 17", 17, ten, "ValueError: offset 17 is outside the buffer of 16 bytes", "................"},
        {"offset INT_MIN", INT_MIN, "x",
         "ValueError: offset -2147483648 is outside the buffer of 16 bytes", "................"},
        {"offset INT_MAX", INT_MAX, "x",
         "ValueError: offset 2147483647 is outside the buffer of 16 bytes", "................"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Ref buf(PyBuffer_New(16));
        void *p;
        buf->ob_type->tp_as_buffer->bf_getwritebuffer(buf, 0, &p);
        memset(p, '.', 16);
        Ref r = m("CopyIntoBuffer", {buf, c.offset, pyhost::str(c.data)});
        EXPECT_EQ(c.result, r ? pyhost::repr(r) : pyhost::fetch_error());
        EXPECT_EQ(c.after, std::string((const char *)p, 16));
    }
}

TEST_F(CopyIntoBufferTest, BuffersAndArguments) {
    Ref buf(PyBuffer_New(8));
    void *p;
    buf->ob_type->tp_as_buffer->bf_getwritebuffer(buf, 0, &p);
    memcpy(p, "abcdefgh", 8);
    // The data may be a read-only view of the buffer itself; the copy overlaps.
    Ref view(PyBuffer_FromObject(buf, 0, 6));
    ASSERT_TRUE(view);
    Ref r = m("CopyIntoBuffer", {buf, 2, view});
    EXPECT_EQ("6", pyhost::repr(r)) << pyhost::fetch_error();
    EXPECT_EQ("ababcdef", std::string((const char *)p, 8));

    char mem[4] = {'w', 'x', 'y', 'z'};
    Ref readonly(PyBuffer_FromMemory(mem, 4));
    struct Case {
        const char *what;
        Ref args;
        const char *error;
    } const cases[] = {
        {"a str to write into", pyhost::args({"abc", 0, "x"}), "TypeError: Cannot use string as modifiable buffer"},
        {"a read-only buffer to write into", pyhost::args({readonly, 0, "x"}), "TypeError: buffer is read-only"},
        {"a list to write into", pyhost::args({pyhost::list({}), 0, "x"}),
         "TypeError: argument 1 must be read-write buffer, not list"},
        {"an offset that is no int", pyhost::args({buf, "0", "x"}), "TypeError: an integer is required"},
        {"data that is no string", pyhost::args({buf, 0, 5}),
         "TypeError: argument 3 must be string or read-only buffer, not int"},
        {"two arguments", pyhost::args({buf, 0}), "TypeError: function takes exactly 3 arguments (2 given)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Ref fn = pyhost::getattr(mod(), "CopyIntoBuffer");
        Ref res(PyObject_Call(fn, c.args, nullptr));
        EXPECT_FALSE(res);
        EXPECT_EQ(c.error, pyhost::fetch_error());
    }
    EXPECT_EQ("ababcdef", std::string((const char *)p, 8));
    EXPECT_EQ("wxyz", std::string(mem, 4));
}

// ---------------------------------------------------------------- locals write-back

using moduletest::ClientTest;
using moduletest::kAllDepths;
using moduletest::kFile;

class LocalsWriteBackTest : public ClientTest {};

// g(): 10 x = 1; 11 (stop) ; 12 return x. At the stop the client edits the frame's
// f_locals and writes it back, or not.
TEST_F(LocalsWriteBackTest, AStoppedFramesEditedLocalReachesTheFunction) {
    struct Case {
        const char *what;
        bool del;             // delete x from f_locals, else set it to 5
        const char *write;    // "", "locals_to_fast" or "PyFrame_LocalsToFast"
        int clear;
        const char *result;
    } const cases[] = {
        {"edited, not written back", false, "", 0, "1"},
        {"edited, locals_to_fast", false, "locals_to_fast", 0, "5"},
        {"edited, PyFrame_LocalsToFast(f, 0)", false, "PyFrame_LocalsToFast", 0, "5"},
        {"deleted, locals_to_fast", true, "locals_to_fast", 0, "1"},
        {"deleted, PyFrame_LocalsToFast(f, 0)", true, "PyFrame_LocalsToFast", 0, "1"},
        {"deleted, PyFrame_LocalsToFast(f, 1)", true, "PyFrame_LocalsToFast", 1,
         "UnboundLocalError: local variable 'x' referenced before assignment"},
    };
    init_ok();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        on_stop = [&](const std::string &kind, PyFrameObject *frame) {
            // An exception that leaves the function may stop too; only the line stop edits.
            if (kind != "line") return;
            Ref locals = pyhost::getattr((PyObject *)frame, "f_locals");
            if (c.del)
                PyDict_DelItemString(locals, "x");
            else
                PyDict_SetItemString(locals, "x", pyhost::integer(5));
            Ref r;
            if (!strcmp(c.write, "locals_to_fast"))
                r = m("locals_to_fast", {(PyObject *)frame});
            else if (*c.write)
                r = m("PyFrame_LocalsToFast", {(PyObject *)frame, c.clear});
            else
                r = pyhost::none();
            EXPECT_EQ("None", pyhost::repr(r)) << pyhost::fetch_error();
        };
        std::string result;
        run([&](pyhost::Frame &f) -> Ref {
            pyhost::CodeSpec cs;
            cs.name = "g";
            cs.filename = kFile;
            cs.firstlineno = 10;
            cs.varnames = {"x"};
            Ref g = pyhost::make_function(pyhost::make_code(cs, [](pyhost::Frame &fr) -> Ref {
                                              fr.line(10);
                                              fr.set_fast(0, pyhost::integer(1));
                                              fr.line(11);
                                              fr.line(12);
                                              if (!fr.fast(0)) {
                                                  PyErr_SetString(PyExc_UnboundLocalError,
                                                                  "local variable 'x' referenced before assignment");
                                                  fr.raise_pending();
                                              }
                                              return Ref::borrow(fr.fast(0));
                                          }),
                                          f.globals());
            f.line(1);
            call_from(f, "set_break", {kFile, 11, 1, 0, nullptr, 0});
            call_from(f, "start_trace", {0, kAllDepths});
            call_from(f, "continue_run");
            f.line(2);
            try {
                result = pyhost::repr(f.call(g));
            } catch (const pyhost::PyErrorRaised &) {
                result = pyhost::fetch_error();
            }
            call_from(f, "stop_trace");
            call_from(f, "clear_all_breaks");
            return Ref();
        });
        ASSERT_FALSE(log.empty());
        EXPECT_EQ("line g:11", log[0]);
        EXPECT_EQ(c.result, result);
    }
}

TEST_F(LocalsWriteBackTest, ArgumentErrorsLeaveTheFrameAlone) {
    struct Case {
        const char *method;
        Ref args;
        const char *error;
    } const cases[] = {
        {"locals_to_fast", pyhost::args({}), "TypeError: locals_to_fast() takes exactly 1 argument (0 given)"},
        {"locals_to_fast", pyhost::args({1}), "TypeError: locals_to_fast() argument 1 must be frame, not int"},
        {"PyFrame_LocalsToFast", pyhost::args({nullptr, 1}),
         "TypeError: PyFrame_LocalsToFast() argument 1 must be frame, not None"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        Ref fn = pyhost::getattr(mod(), c.method);
        Ref res(PyObject_Call(fn, c.args, nullptr));
        EXPECT_FALSE(res);
        EXPECT_EQ(c.error, pyhost::fetch_error());
    }
    // A frame with a missing or odd flag is not written back to.
    Ref r = pyhost::run_script(kFile, "main.py", [&](pyhost::Frame &f) -> Ref {
        pyhost::CodeSpec cs;
        cs.name = "g";
        cs.varnames = {"x"};
        Ref g = pyhost::make_function(pyhost::make_code(cs, [&](pyhost::Frame &fr) -> Ref {
                                          fr.set_fast(0, pyhost::integer(1));
                                          PyObject *frame = (PyObject *)fr.frame();
                                          Ref locals = pyhost::getattr(frame, "f_locals");
                                          PyDict_DelItemString(locals, "x");
                                          const char *errors[] = {
                                              "TypeError: PyFrame_LocalsToFast() takes exactly 2 arguments (1 given)",
                                              "TypeError: an integer is required",
                                          };
                                          EXPECT_FALSE(m("PyFrame_LocalsToFast", {frame}));
                                          EXPECT_EQ(errors[0], pyhost::fetch_error());
                                          EXPECT_FALSE(m("PyFrame_LocalsToFast", {frame, "1"}));
                                          EXPECT_EQ(errors[1], pyhost::fetch_error());
                                          EXPECT_NE(nullptr, fr.fast(0)) << "x was unbound";
                                          return Ref();
                                      }),
                                      f.globals());
        return f.call(g);
    });
    EXPECT_TRUE(r) << pyhost::fetch_error();
}

}  // namespace
