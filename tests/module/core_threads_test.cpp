// Threads: only the thread that started tracing is traced, a start from another
// thread while tracing changes nothing, and a stop made in another thread takes the
// first thread's hook out at that thread's next event.
#include "client.h"

#include <algorithm>

namespace coretest {

using namespace moduletest;
namespace {

class ThreadsTest : public ClientTest {};

bool mentions(const std::vector<std::string> &log, const std::string &what) {
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string &e) { return e.find(what) != std::string::npos; });
}

TEST_F(ThreadsTest, OnlyTheStartingThreadIsTracedAndAnotherThreadCannotTakeOver) {
    then = "step_into";  // every event of a traced thread stops
    init_ok();
    Ref start = pyhost::getattr(mod(), "start_trace");
    run([&](Frame &f) -> Ref {
        f.call(start, {0, kAllDepths});
        f.line(2);
        Ref worker = func(f, "worker", 20, [&](Frame &w) -> Ref {
            w.line(21);
            w.call(start, {0, kAllDepths});  // tracing is on: nothing happens
            w.line(22);
            return Ref();
        });
        f.join(f.start_thread(worker));
        f.line(3);
        return Ref();
    });
    EXPECT_FALSE(mentions(log, "worker")) << ::testing::PrintToString(log);
    EXPECT_TRUE(mentions(log, "line " + module_code_name() + ":3")) << ::testing::PrintToString(log);
    ok("stop_trace");
}

TEST_F(ThreadsTest, StopFromAnotherThreadRemovesTheHookAtTheTracedThreadsNextEvent) {
    commands = {"continue_run"};  // tracing stays on: optimize_no_bps is 0
    init_ok();
    Ref start = pyhost::getattr(mod(), "start_trace");
    Ref stopper = pyhost::native("stopper", [this](PyObject *) -> PyObject * {
        Ref r = m("stop_trace");
        return r.release();
    });
    Ref td = pyhost::getattr(mod(), "trace_dispatch");
    bool hook_after_join = false, frame_traced_after_join = true, hook_after_line = true;
    long tracing_after_join = -1;
    run([&](Frame &f) -> Ref {
        f.call(start, {0, kAllDepths});
        f.line(2);
        f.join(f.start_thread(stopper));
        tracing_after_join = pyhost::as_long(ok("get_tracing"));
        hook_after_join = PyThreadState_Get()->c_tracefunc != nullptr;
        frame_traced_after_join = f.frame()->f_trace == td.get();
        f.line(3);
        hook_after_line = PyThreadState_Get()->c_tracefunc != nullptr;
        return Ref();
    });
    EXPECT_EQ(0, tracing_after_join);
    EXPECT_TRUE(hook_after_join) << "a stop removes only the stopping thread's own hook";
    EXPECT_FALSE(frame_traced_after_join) << "a stop clears trace_dispatch in every thread";
    EXPECT_FALSE(hook_after_line) << "the next event of the traced thread takes its hook out";
    EXPECT_EQ(expect({"line main:2"}), log);
}

}  // namespace
}  // namespace coretest
