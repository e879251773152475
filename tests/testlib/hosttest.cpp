/*
 * Brackets each test with a snapshot of the interpreter's reference counts and fails the test if
 * they differ afterwards. SetUp runs the fixture's prepare hook first, so long-lived objects fall
 * into the baseline; TearDown undoes shared state, runs the release hook and only then compares.
 * ModuleTest builds on this by loading the extension module once per process and parking it with
 * the same long-lived arguments before both snapshots.
 */
#include "testlib/hosttest.h"

#include "seam/module_seam.h"

#include <dlfcn.h>

#include <set>
#include <vector>

using pyhost::Ref;

namespace {

bool gLeakCheckRan = false;

// Copies the names out, so callers can delete from sys.modules while looping over the result;
// PyDict_Next does not allow the dict to change size during its walk.
std::vector<std::string> module_names() {
    std::vector<std::string> names;
    PyObject *modules = PyImport_GetModuleDict();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(modules, &pos, &key, &value)) {
        if (PyString_Check(key)) names.push_back(PyString_AS_STRING(key));
    }
    return names;
}

// sys.modules keys present before a test; later keys are removed after it.
std::vector<std::string> gModulesBefore;
PyObject *gImportBefore = nullptr;

}  // namespace

bool quarnel_leak_check_ran() { return gLeakCheckRan; }
void quarnel_leak_check_reset() { gLeakCheckRan = false; }

void HostTest::SetUp() {
    pyhost::initialize();
    PrepareBeforeSnapshot();
    gModulesBefore = module_names();
    before_ = pyhost::snapshot();
}

void HostTest::TearDown() {
    gLeakCheckRan = true;
    // The error is taken before any cleanup, since the calls below could replace or clear it.
    std::string pending = pyhost::fetch_error();
    EXPECT_EQ("", pending) << "a Python error was left pending by the test";
    // Tracing goes off here so that the remaining cleanup does not run under a hook the test
    // installed.
    PyEval_SetTrace(nullptr, nullptr);
    if (pyhost::collection_pending()) {
        ADD_FAILURE() << "a collection armed by the test never ran";
        pyhost::cancel_collection();
    }
    PyObject *modules = PyImport_GetModuleDict();
    std::set<std::string> keep(gModulesBefore.begin(), gModulesBefore.end());
    for (const std::string &name : module_names()) {
        if (!keep.count(name)) PyDict_DelItemString(modules, name.c_str());
    }
    ReleaseBeforeCheck();
    PyErr_Clear();
    pyhost::RefSnapshot after = pyhost::snapshot();
    // Both figures must match exactly, so a lost reference fails as well as a leaked one: a total
    // going from 500 to 499 is reported.
    if (after.total != before_.total || after.live != before_.live) {
        ADD_FAILURE() << "reference accounting changed: total " << before_.total << " -> "
                      << after.total << ", live objects " << before_.live << " -> " << after.live
                      << "\nnew objects:\n"
                      << pyhost::describe_new_objects(before_);
    }
}

// ---------------------------------------------------------------- ModuleTest

PyObject *load_tracer_module() {
    // The import's reference is kept for the life of the process. A failed import leaves this
    // null, so the next call tries again.
    static PyObject *mod = nullptr;
    if (!mod) {
        pyhost::initialize();
        pyhost::add_extension_dir(QUARNEL_MODULE_DIR);
        mod = PyImport_ImportModule("quarnel25pydebug");
        if (!mod) {
            ADD_FAILURE() << "cannot import quarnel25pydebug: " << pyhost::fetch_error();
            return nullptr;
        }
    }
    return mod;
}

PyObject *ModuleTest::noop() {
    static Ref fn = pyhost::native("noop", [](PyObject *) -> PyObject * { Py_RETURN_NONE; });
    return fn.get();
}

PyObject *ModuleTest::builtin_import() {
    static PyObject *imp = nullptr;
    if (!imp) {
        imp = PyDict_GetItemString(PyEval_GetBuiltins(), "__import__");
        // PyDict_GetItemString returns a borrowed reference; owning one keeps the cached function
        // alive even when a test replaces the builtins entry.
        Py_XINCREF(imp);
    }
    return imp;
}

// park() is not a member: this exposes the fixture's protected helpers to it.
struct ParkAccess : ModuleTest {
    using ModuleTest::builtin_import;
    using ModuleTest::noop;
};

// Calls init with callbacks that outlive every test, so nothing a test created has to stay alive
// as an argument. Running it with identical arguments before each snapshot keeps the two
// comparable.
static void park(PyObject *mod) {
    PyObject *n = ParkAccess::noop();
    Ref r = pyhost::call_method(mod, "init",
                                {0, 0, 0, 0, 1, n, n, n, n, n, nullptr, ParkAccess::builtin_import()});
    if (!r) ADD_FAILURE() << "parking init failed: " << pyhost::fetch_error();
}

void ModuleTest::PrepareBeforeSnapshot() {
    mod_ = load_tracer_module();
    ASSERT_NE(nullptr, mod_);
    builtin_import();
    // Read before init is called, so this is the entry as the test found it.
    gImportBefore = PyDict_GetItemString(PyEval_GetBuiltins(), "__import__");
    park(mod_);
}

void ModuleTest::ReleaseBeforeCheck() {
    // A failed load stops the prepare hook early, yet TearDown still gets here.
    if (!mod_) return;
    Ref r = pyhost::call_method(mod_, "stop_trace");
    // Either call may fail depending on what the test left running; clearing after each keeps one
    // error from reaching the next call.
    PyErr_Clear();
    r = pyhost::call_method(mod_, "destroy");
    PyErr_Clear();
    PyDict_SetItemString(PyEval_GetBuiltins(), "__import__", gImportBefore);
    park(mod_);
    PyErr_Clear();
}

// A failure leaves the Python error pending for the test to inspect, and TearDown reports it if
// nobody fetches it. ok() instead fetches it and fails the test at once.
Ref ModuleTest::m(const char *method, std::initializer_list<pyhost::Arg> items) {
    return pyhost::call_method(mod_, method, items);
}

Ref ModuleTest::ok(const char *method, std::initializer_list<pyhost::Arg> items) {
    Ref r = pyhost::call_method(mod_, method, items);
    if (!r) ADD_FAILURE() << method << " failed: " << pyhost::fetch_error();
    return r;
}

void *quarnel_seam_lookup(const char *name) {
    static void *handle = nullptr;
    if (!handle) {
        load_tracer_module();
        // RTLD_NOLOAD only finds a library that is already mapped, hence the load first. Symbols
        // therefore come from the same copy the interpreter uses, with the same static data.
        handle = dlopen(QUARNEL_MODULE_DIR "/quarnel25pydebug.so", RTLD_NOW | RTLD_NOLOAD);
    }
    return handle ? dlsym(handle, name) : nullptr;
}
