// The module's method table as the client relies on it: every method by name and in
// order, each bound to its handler with the varargs convention, parsing its arguments
// with its format (seen through the parser's error messages), and documented.
#include "testlib/hosttest.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using pyhost::Ref;

// Rows that other work adds to the table and that are not in it yet. Empty this list
// as that work lands: a name listed here that the module has fails the test.
const std::vector<std::string> kExpectedMissing = {};

struct Row {
    const char *name;
    const char *handler;
    const char *format;     // nullptr: the handler does not parse its tuple
    const char *type_name;  // the type of an "O!" unit
    bool any_tuple;         // ignores its tuple: extra arguments change nothing
};

const Row kTable[] = {
    {"init", "meth_init", "iiiiiOOOOOOO:tracer_init", nullptr, false},
    {"reset", "meth_reset", nullptr, nullptr, true},
    {"destroy", "meth_destroy", nullptr, nullptr, false},
    {"set_exception_mode", "meth_set_exception_mode", "i:tracer_set_exception_mode", nullptr, false},
    {"get_exception_mode", "meth_get_exception_mode", nullptr, nullptr, true},
    {"ignore_exception_loc", "meth_ignore_exception_loc", "sii:tracer_ignore_exception_loc", nullptr, false},
    {"clear_exception_ignores", "meth_clear_exception_ignores", nullptr, nullptr, true},
    {"is_botframe", "meth_is_botframe", nullptr, nullptr, false},
    {"set_break", "meth_set_break", "siiiOi:tracer_set_break", nullptr, false},
    {"clear_breaks", "meth_clear_breaks", "si:tracer_clear_breaks", nullptr, false},
    {"enable_breaks", "meth_enable_breaks", "sii:tracer_enable_breaks", nullptr, false},
    {"ignore_breaks", "meth_ignore_breaks", "sii:tracer_ignore_breaks", nullptr, false},
    {"set_breaks_cond", "meth_set_breaks_cond", "sis:tracer_set_breaks_cond", nullptr, false},
    {"get_breaks", "meth_get_breaks", "si:tracer_get_breaks", nullptr, false},
    {"get_file_breaks", "meth_get_file_breaks", "s:tracer_get_file_breaks", nullptr, false},
    {"clear_all_breaks", "meth_clear_all_breaks", nullptr, nullptr, true},
    {"break_here", "meth_break_here", "O!:break_here", "frame", false},
    {"step_into", "meth_step_into", nullptr, nullptr, true},
    {"step_over", "meth_step_over", nullptr, nullptr, true},
    {"step_out", "meth_step_out", nullptr, nullptr, true},
    {"continue_run", "meth_continue_run", nullptr, nullptr, true},
    {"stop", "meth_stop", nullptr, nullptr, true},
    {"start_trace", "meth_start_trace", "ii:tracer_start_trace", nullptr, false},
    {"stop_trace", "meth_stop_trace", ":tracer_stop_trace", nullptr, false},
    {"get_tracing", "meth_get_tracing", ":get_tracing", nullptr, false},
    {"locals_to_fast", "meth_locals_to_fast", "O!:locals_to_fast", "frame", false},
    {"trace_dispatch", "meth_trace_dispatch", nullptr, nullptr, false},
    {"set_import_cb", "meth_set_import_cb", nullptr, nullptr, false},
    {"set_autoquit", "meth_set_autoquit", "i:set_autoquit", nullptr, false},
    {"import_hook", "meth_import_hook", nullptr, nullptr, false},
    {"exiting_on_exception", "meth_exiting_on_exception", nullptr, nullptr, true},
    {"exitfunc", "meth_exitfunc", nullptr, nullptr, false},
    {"set_always_stop_excepts", "meth_set_always_stop_excepts", "O!:set_always_stop_excepts", "tuple", false},
    {"get_always_stop_excepts", "meth_get_always_stop_excepts", ":get_always_stop_excepts", nullptr, false},
    {"set_never_stop_excepts", "meth_set_never_stop_excepts", "O!:set_never_stop_excepts", "tuple", false},
    {"get_never_stop_excepts", "meth_get_never_stop_excepts", ":get_never_stop_excepts", nullptr, false},
    {"set_idle_period", "meth_set_idle_period", "i:tracer_set_idle_period", nullptr, false},
    {"get_frame_file", "meth_get_frame_file", "O!:get_frame_file", "frame", false},
    {"connect_module_scan", "meth_connect_module_scan", nullptr, nullptr, true},
    {"get_new_imports", "meth_get_new_imports", nullptr, nullptr, true},
    {"register_module", "meth_register_module", "O:register_module", nullptr, false},
    {"WaitForInput", "meth_wait_for_input", "OO!", "list", false},
    {"CopyIntoBuffer", "meth_copy_into_buffer", "w#is#", nullptr, false},
    {"PyFrame_LocalsToFast", "meth_pyframe_locals_to_fast", "O!i:PyFrame_LocalsToFast", "frame", false},
};

bool expected_missing(const std::string &name) {
    return std::find(kExpectedMissing.begin(), kExpectedMissing.end(), name) != kExpectedMissing.end();
}

// One unit of a format: its code ('i', 's', 'O', '!' for "O!", 'w' for "w#", '#' for "s#").
std::vector<char> units(const char *format) {
    std::vector<char> u;
    for (const char *p = format; *p && *p != ':'; p++) {
        if (p[1] == '!' || p[1] == '#') {
            u.push_back(p[1] == '!' ? '!' : *p == 'w' ? 'w' : '#');
            p++;
        } else {
            u.push_back(*p);
        }
    }
    return u;
}

// The function names of a shared object's symbol table (hidden ones included, as
// long as it is not stripped), by offset from the object's load address.
const std::map<uintptr_t, std::string> &symbols_of(const std::string &file) {
    static std::map<std::string, std::map<uintptr_t, std::string>> cache;
    auto found = cache.find(file);
    if (found != cache.end()) return found->second;
    std::map<uintptr_t, std::string> &names = cache[file];
    FILE *p = popen(("nm -C --defined-only '" + file + "' 2>/dev/null").c_str(), "r");
    if (p == nullptr) return names;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        char *end = nullptr;
        uintptr_t value = (uintptr_t)strtoull(line, &end, 16);
        if (end == line || end[0] != ' ' || (end[1] != 'T' && end[1] != 't')) continue;
        std::string name = end + 3;
        names[value] = name.substr(0, name.find_first_of("(\n"));
    }
    pclose(p);
    return names;
}

// The name of the function at the handler's address, where the symbol table shows one.
std::string handler_symbol(PyCFunction fn) {
    Dl_info info;
    if (!dladdr((void *)fn, &info) || info.dli_fname == nullptr) return "";
    const std::map<uintptr_t, std::string> &names = symbols_of(info.dli_fname);
    auto it = names.find((uintptr_t)fn - (uintptr_t)info.dli_fbase);
    return it == names.end() ? "" : it->second;
}

class MethodTableTest : public ModuleTest {
protected:
    void ReleaseBeforeCheck() override {
        ModuleTest::ReleaseBeforeCheck();
        frame_ = Ref();
    }
    // A frame (of a finished script) for the "O!" frame units.
    PyObject *frame() {
        if (!frame_) {
            Ref r = pyhost::run_script("/tmp/quarnel_table/main.py", "main.py", [&](pyhost::Frame &f) -> Ref {
                frame_ = Ref::borrow((PyObject *)f.frame());
                return Ref();
            });
            EXPECT_TRUE(r) << pyhost::fetch_error();
        }
        return frame_.get();
    }
    // A value that passes the unit, and one that fails it with the parser's message.
    Ref valid(char unit, const char *type_name) {
        switch (unit) {
        case 'i': return pyhost::integer(1);
        case 's': case '#': return pyhost::str("f");
        case 'w': return Ref(PyBuffer_New(4));
        case '!':
            if (!strcmp(type_name, "frame")) return Ref::borrow(frame());
            if (!strcmp(type_name, "tuple")) return pyhost::tuple({});
            return pyhost::list({});
        default: return pyhost::none();
        }
    }
    // The error for `5` (or, for 'i', a str) as argument k; "" when the unit takes it.
    static std::string invalid_error(char unit, const char *type_name, const std::string &prefix, int k) {
        std::string at = "TypeError: " + prefix + "argument " + std::to_string(k) + " must be ";
        switch (unit) {
        case 'i': return "TypeError: an integer is required";
        case 's': return at + "string, not int";
        case '#': return at + "string or read-only buffer, not int";
        case 'w': return at + "read-write buffer, not int";
        case '!': return at + type_name + ", not int";
        default: return "";
        }
    }
    std::string call(const char *name, PyObject *args) {
        Ref fn = pyhost::getattr(mod(), name);
        Ref r(PyObject_Call(fn, args, nullptr));
        return r ? "ok" : pyhost::fetch_error();
    }
    Ref frame_;
};

TEST_F(MethodTableTest, FortyFourRowsInOrderSomeStillToLand) {
    ASSERT_EQ(44u, sizeof kTable / sizeof kTable[0]);
    std::vector<std::string> expected, names;
    for (const Row &r : kTable) {
        if (!expected_missing(r.name)) expected.push_back(r.name);
    }
    // The methods after the table's rows: what a return stop returns, then the
    // lean free run.
    for (const char *name :
         {"get_return_value", "set_free_run_mode", "get_free_run_mode", "request_stop"})
        expected.push_back(name);
    PyObject *dict = PyModule_GetDict(mod());
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        std::string name = PyString_AsString(key);
        if (name.rfind("__", 0) != 0) names.push_back(name);
    }
    EXPECT_EQ(expected, names);
    for (const std::string &name : kExpectedMissing) {
        EXPECT_EQ(nullptr, PyDict_GetItemString(dict, name.c_str()))
            << name << " is in the table now: take it off kExpectedMissing";
    }
    EXPECT_EQ(44u + 4, names.size() + kExpectedMissing.size());
}

TEST_F(MethodTableTest, EachRowsHandlerFlagsAndDocumentation) {
    int visible = 0;  // handlers the module's symbol table names
    for (const Row &r : kTable) {
        if (expected_missing(r.name)) continue;
        SCOPED_TRACE(r.name);
        PyObject *fn = PyDict_GetItemString(PyModule_GetDict(mod()), r.name);
        ASSERT_NE(nullptr, fn);
        ASSERT_TRUE(PyCFunction_Check(fn));
        PyMethodDef *def = ((PyCFunctionObject *)fn)->m_ml;
        EXPECT_STREQ(r.name, def->ml_name);
        EXPECT_EQ(METH_VARARGS, def->ml_flags);
        std::string handler = handler_symbol(def->ml_meth);
        if (!handler.empty()) {
            EXPECT_EQ(r.handler, handler);
            visible++;
        }
        ASSERT_NE(nullptr, def->ml_doc);
        std::string doc = def->ml_doc;
        // A call line, then what the method does.
        EXPECT_EQ(0u, doc.find(std::string(r.name) + "(")) << doc;
        size_t text = doc.find("\n\n");
        ASSERT_NE(std::string::npos, text) << doc;
        EXPECT_GE(doc.size() - text, 20u) << doc;
    }
    EXPECT_GT(visible, 0) << "no handler's name could be seen";
}

// The two documentation strings known to have said something else than the methods do.
TEST_F(MethodTableTest, DocumentationOfInitAndSetBreakSaysWhatTheyDo) {
    std::string init = ((PyCFunctionObject *)PyDict_GetItemString(PyModule_GetDict(mod()), "init"))->m_ml->ml_doc;
    size_t at = 0;
    for (const char *arg : {"idle_period", "optimize_no_bps", "use_import_hook", "exception_mode",
                            "resolve_bp_files", "idle_cb", "line_cb", "return_cb", "exception_cb", "quit_cb",
                            "import_cb", "default_import"}) {
        size_t p = init.find(arg, at);
        EXPECT_NE(std::string::npos, p) << arg << " missing or out of order in: " << init;
        if (p != std::string::npos) at = p;
    }
    std::string set_break =
        ((PyCFunctionObject *)PyDict_GetItemString(PyModule_GetDict(mod()), "set_break"))->m_ml->ml_doc;
    EXPECT_EQ(std::string::npos, set_break.find("updat")) << set_break;
    EXPECT_NE(std::string::npos, set_break.find("new")) << set_break;
}

// Formats, through the parser's messages: the count of units, then each unit's kind
// with the others valid (so the call never gets past its parser).
TEST_F(MethodTableTest, ArgumentFormats) {
    for (const Row &r : kTable) {
        if (expected_missing(r.name)) continue;
        SCOPED_TRACE(r.name);
        if (!r.format) {
            if (r.any_tuple) {
                EXPECT_EQ("ok", call(r.name, pyhost::args({"x", 1, nullptr})));
            }
            continue;
        }
        const char *colon = strchr(r.format, ':');
        std::string fname = colon ? colon + 1 : "";
        std::vector<char> u = units(r.format);
        int n = (int)u.size();
        int given = n == 0 ? 1 : 0;
        Ref few(PyTuple_New(given));
        if (given) PyTuple_SET_ITEM(few.get(), 0, pyhost::integer(1).release());
        std::string count = "TypeError: " + (colon ? fname + "()" : std::string("function")) + " takes exactly " +
                            std::to_string(n) + " argument" + (n == 1 ? "" : "s") + " (" + std::to_string(given) +
                            " given)";
        EXPECT_EQ(count, call(r.name, few));
        std::string prefix = colon ? fname + "() " : "";
        for (int k = 0; k < n; k++) {
            std::string error = invalid_error(u[k], r.type_name, prefix, k + 1);
            if (error.empty()) continue;  // "O" takes anything
            SCOPED_TRACE("argument " + std::to_string(k + 1));
            Ref args(PyTuple_New(n));
            for (int j = 0; j < n; j++) {
                Ref v = j != k ? valid(u[j], r.type_name) : u[k] == 'i' ? pyhost::str("x") : pyhost::integer(5);
                PyTuple_SET_ITEM(args.get(), j, v.release());
            }
            EXPECT_EQ(error, call(r.name, args));
        }
    }
}

}  // namespace
