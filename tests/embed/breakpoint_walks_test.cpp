// Walks over the breakpoint records that run Python code on the way: a
// condition, or a finalizer that the cyclic collector runs at an object
// creation (each tuple of a listing, each compiled condition, each item of a
// stop's lists). That code clears breakpoints, resets or inits the tracer,
// freeing records of the very chain or list being walked. The walk must list
// only breakpoints that existed, each once; the sanitizer build of this
// program sees a freed record read.
#include "embed.h"

#include <string>

namespace {

// One walk with the action done once at each moment it offers in turn, until
// a moment is past its end; `problems` lists what went wrong.
const char *kSession = R"(
import gc, qdtest
import faultprobe
qd = qdtest.qd
COUNT = 20
scratch = qdtest.Scratch('walks')
path = scratch.write('w.py', 'def f():\n' +
                     ''.join(['    x%d = %d\n' % (i, i) for i in range(COUNT + 1)]))
problems = []
state = {'armed': False}
client = qdtest.Client(files=True)

def act():
    if not state['armed']:
        return
    state['armed'] = False
    if ACTION == 'clear_all':
        qd.clear_all_breaks()
    elif ACTION == 'clear_line':
        qd.clear_breaks(path, 2)
    elif ACTION == 'reset':
        qd.reset()
    else:
        client.init()

class Finalized(object):
    def __del__(self):
        act()

def plant():
    # A cycle the collector frees, and with it a finalizer outside the cycle.
    c = []
    c.append(c)
    c.append(Finalized())

def set_breaks(k):
    qd.reset()
    ids = {}
    for i in range(COUNT):
        line, temporary, cond = 2, 0, 'x > 0'
        if WALK == 'get_file_breaks':
            line = 2 + i
        elif WALK == 'stop_lists':
            temporary, cond = int(i % 3 == 0), None
        elif WALK == 'conditions':
            cond = 'moment(%d)' % i
        ids[qd.set_break(path, line, 1, temporary, cond, 0)] = temporary
    return ids

def listed(what, items, ids, with_line):
    seen = {}
    for t in items:
        i = t[with_line]
        if i not in ids or i in seen:
            problems.append('%s: id %r listed wrongly in %r' % (what, i, items))
        seen[i] = 1

def walk(k, ids):
    g = qdtest.run_file(path)
    def moment(i):
        if i == k:
            state['armed'] = True
            act()
        return True
    g['moment'] = moment
    client.changes = []
    if WALK == 'get_breaks':
        listed('get_breaks', qd.get_breaks(path, 2), ids, 0)
    elif WALK == 'get_file_breaks':
        listed('get_file_breaks', qd.get_file_breaks(path), ids, 1)
    elif WALK == 'set_breaks_cond':
        qd.set_breaks_cond(path, 2, 'x > 1')
        listed('after set_breaks_cond', qd.get_breaks(path, 2), ids, 0)
    else:
        qdtest.trace(g['f'])
        for changes in client.changes[:1]:
            for i in changes[0]:
                if not ids.get(i):
                    problems.append('fired id %r was no temporary' % i)
            listed('the stop\'s changed list', changes[1], ids, 2)
    g.clear()

client.init(resolve_bp_files=1)
gc.disable()
try:
    k = 1
    while k < 400:
        ids = set_breaks(k)
        if WALK == 'conditions':
            walk(k, ids)
            met = k < COUNT
        else:
            plant()
            state['armed'] = True
            faultprobe.arm('gc', k)
            try:
                walk(k, ids)
            finally:
                met = faultprobe.fired()
                faultprobe.disarm()
        state['armed'] = False
        gc.collect()
        if not met:
            break
        k += 1
    if k < 3:
        problems.append('the walk offered %d moments' % (k - 1))
finally:
    gc.enable()
    qd.destroy()
    client = None
    scratch.remove()
)";

struct Case {
    const char *walk;
    const char *action;
};

class BreakpointWalks : public ::testing::TestWithParam<Case> {};

TEST_P(BreakpointWalks, ListOnlyBreakpointsThatExisted) {
    embed::accounted([] {
        std::string source = std::string("WALK = '") + GetParam().walk + "'\nACTION = '" +
                             GetParam().action + "'\n" + kSession;
        PyObject *ns = embed::run(source, "walks.py");
        ASSERT_NE(ns, nullptr) << embed::error_text();
        EXPECT_EQ(embed::str_of(ns, "problems"), "[]");
        Py_DECREF(ns);
    });
}

const char *const kWalks[] = {"get_breaks", "get_file_breaks", "set_breaks_cond", "stop_lists", "conditions"};
const char *const kActions[] = {"clear_all", "clear_line", "reset", "init"};

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (const char *w : kWalks)
        for (const char *a : kActions) cases.push_back({w, a});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Walks, BreakpointWalks, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             return std::string(i.param.walk) + "_" + i.param.action;
                         });

}  // namespace
