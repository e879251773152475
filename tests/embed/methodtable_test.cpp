// The module's method table as it is laid out in the module: every row in
// order (the real-interpreter suite's list, tests/py25/test_core.py, is that
// order; a dictionary cannot show it), each bound to its handler with the
// varargs convention. Argument formats and documentation are checked by that
// suite through Python.
#include "embed.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

struct Row {
    const char *name;
    const char *handler;
};

const Row kTable[] = {
    {"init", "meth_init"},
    {"reset", "meth_reset"},
    {"destroy", "meth_destroy"},
    {"set_exception_mode", "meth_set_exception_mode"},
    {"get_exception_mode", "meth_get_exception_mode"},
    {"ignore_exception_loc", "meth_ignore_exception_loc"},
    {"clear_exception_ignores", "meth_clear_exception_ignores"},
    {"is_botframe", "meth_is_botframe"},
    {"set_break", "meth_set_break"},
    {"clear_breaks", "meth_clear_breaks"},
    {"enable_breaks", "meth_enable_breaks"},
    {"ignore_breaks", "meth_ignore_breaks"},
    {"set_breaks_cond", "meth_set_breaks_cond"},
    {"get_breaks", "meth_get_breaks"},
    {"get_file_breaks", "meth_get_file_breaks"},
    {"clear_all_breaks", "meth_clear_all_breaks"},
    {"break_here", "meth_break_here"},
    {"step_into", "meth_step_into"},
    {"step_over", "meth_step_over"},
    {"step_out", "meth_step_out"},
    {"continue_run", "meth_continue_run"},
    {"stop", "meth_stop"},
    {"start_trace", "meth_start_trace"},
    {"stop_trace", "meth_stop_trace"},
    {"get_tracing", "meth_get_tracing"},
    {"locals_to_fast", "meth_locals_to_fast"},
    {"trace_dispatch", "meth_trace_dispatch"},
    {"set_import_cb", "meth_set_import_cb"},
    {"set_autoquit", "meth_set_autoquit"},
    {"import_hook", "meth_import_hook"},
    {"exiting_on_exception", "meth_exiting_on_exception"},
    {"exitfunc", "meth_exitfunc"},
    {"set_always_stop_excepts", "meth_set_always_stop_excepts"},
    {"get_always_stop_excepts", "meth_get_always_stop_excepts"},
    {"set_never_stop_excepts", "meth_set_never_stop_excepts"},
    {"get_never_stop_excepts", "meth_get_never_stop_excepts"},
    {"set_idle_period", "meth_set_idle_period"},
    {"get_frame_file", "meth_get_frame_file"},
    {"connect_module_scan", "meth_connect_module_scan"},
    {"get_new_imports", "meth_get_new_imports"},
    {"register_module", "meth_register_module"},
    {"WaitForInput", "meth_wait_for_input"},
    {"CopyIntoBuffer", "meth_copy_into_buffer"},
    {"PyFrame_LocalsToFast", "meth_pyframe_locals_to_fast"},
    {"get_return_value", "meth_get_return_value"},
    {"set_free_run_mode", "meth_set_free_run_mode"},
    {"get_free_run_mode", "meth_get_free_run_mode"},
    {"request_stop", "meth_request_stop"},
};

// The module's own function object for a name: the harness routes each one
// through a function of its own that holds the original as its self.
PyCFunctionObject *original(const char *name) {
    PyObject *fn = PyDict_GetItemString(PyModule_GetDict(embed::module()), name);
    if (fn == nullptr || !PyCFunction_Check(fn)) return nullptr;
    PyObject *self = PyCFunction_GET_SELF(fn);
    if (self != nullptr && PyCFunction_Check(self)) return (PyCFunctionObject *)self;
    return (PyCFunctionObject *)fn;
}

// The function names of a shared object's symbol table (local ones included),
// by offset from its load address.
std::map<uintptr_t, std::string> symbols_of(const std::string &file) {
    std::map<uintptr_t, std::string> names;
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

TEST(MethodTable, EveryRowInOrderWithItsHandler) {
    embed::accounted([] {});
    // The python suite's list is the same table: one order for both.
    PyObject *ns = embed::run("import test_core\nnames = [row[0] for row in test_core.METHODS]\n");
    ASSERT_NE(nullptr, ns) << embed::error_text();
    std::vector<std::string> listed;
    PyObject *names = PyDict_GetItemString(ns, "names");
    for (Py_ssize_t i = 0; names != nullptr && i < PyList_GET_SIZE(names); i++)
        listed.push_back(PyString_AsString(PyList_GET_ITEM(names, i)));
    Py_DECREF(ns);
    std::vector<std::string> expected;
    for (const Row &r : kTable) expected.push_back(r.name);
    EXPECT_EQ(expected, listed) << "tests/py25/test_core.py lists another table";

    PyCFunctionObject *first = original("init");
    ASSERT_NE(nullptr, first);
    PyMethodDef *table = first->m_ml;
    std::vector<std::string> rows;
    for (PyMethodDef *def = table; def->ml_name != nullptr && rows.size() < 200; def++) rows.push_back(def->ml_name);
    EXPECT_EQ(expected, rows);

    Dl_info info;
    ASSERT_TRUE(dladdr((void *)table->ml_meth, &info) && info.dli_fname != nullptr);
    std::map<uintptr_t, std::string> symbols = symbols_of(info.dli_fname);
    ASSERT_FALSE(symbols.empty()) << "nm gave nothing for " << info.dli_fname;
    for (size_t i = 0; i < sizeof kTable / sizeof kTable[0]; i++) {
        const Row &r = kTable[i];
        SCOPED_TRACE(r.name);
        PyCFunctionObject *fn = original(r.name);
        ASSERT_NE(nullptr, fn);
        EXPECT_EQ(table + i, fn->m_ml) << "the module's function is not bound to its row";
        EXPECT_EQ(METH_VARARGS, fn->m_ml->ml_flags);
        auto at = symbols.find((uintptr_t)(void *)fn->m_ml->ml_meth - (uintptr_t)info.dli_fbase);
        ASSERT_NE(symbols.end(), at) << "no symbol at the handler";
        EXPECT_EQ(r.handler, at->second);
    }
}

}  // namespace
