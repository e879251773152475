/*
 * Runs Python source in one embedded interpreter and measures what that leaves alive. start() has
 * to come first, because the running and counting functions need the interpreter it sets up.
 * counts() is the shared measure: accounted() takes it after each of three runs and compares the
 * growth, while CheckedTest takes it before and after a test and wants equality. When a comparison
 * fails, the tally stored by remember_objects() lets new_objects() name the types behind it.
 */
#include "embed.h"

#include "faults.h"

#include <frameobject.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <unordered_set>

namespace {

// An owned reference, lent out by module(); finish() drops it before Py_Finalize(), as a release
// needs a live interpreter.
PyObject *gModule = nullptr;
bool gAccounted = false;
std::map<std::string, long> gRemembered;  // live objects by type

// sys.getobjects(0): every live object, in a new list.
PyObject *all_objects() {
    PyObject *fn = PySys_GetObject(const_cast<char *>("getobjects"));
    return fn != nullptr ? PyObject_CallFunction(fn, const_cast<char *>("i"), 0) : nullptr;
}

}  // namespace

namespace embed {

void start() {
    // Py_Initialize() reads these three settings, so they must precede it. The home and the
    // program name are kept as pointers, hence string literals.
    Py_NoSiteFlag = 1;
    Py_SetPythonHome(const_cast<char *>(QUARNEL_EMBED_PYTHONHOME));
    Py_SetProgramName(const_cast<char *>("quarnel-embed"));
    Py_Initialize();
    PyObject *path = PySys_GetObject(const_cast<char *>("path"));
    PyObject *dir = PyString_FromString(QUARNEL_EMBED_MODULE_DIR);
    PyObject *py25 = PyString_FromString(QUARNEL_EMBED_PY25_TESTS);
    // Both go in at index 0, so the later one ends up first: the module's directory, then the py25
    // tests, then the original entries.
    PyList_Insert(path, 0, py25);
    PyList_Insert(path, 0, dir);
    Py_XDECREF(dir);
    Py_XDECREF(py25);
    gModule = PyImport_ImportModule("quarnel25pydebug");
    if (gModule == nullptr) {
        PyErr_Print();
        fprintf(stderr, "the module does not import from %s\n", QUARNEL_EMBED_MODULE_DIR);
        exit(2);
    }
    faults::route_module_calls(gModule);
    faults::add_probe();
    // What the interpreter keeps for good once first made, made before any
    // test counts: the empty and the one-character strings.
    for (int c = -1; c < 256; c++) {
        // At c = -1 the length is 0, giving the empty string. The interpreter's cache holds its
        // own reference, so dropping ours leaves the string in place.
        char ch = (char)c;
        Py_XDECREF(PyString_FromStringAndSize(&ch, c < 0 ? 0 : 1));
    }
}

void finish() {
    Py_CLEAR(gModule);
    Py_Finalize();
    // The scratch directories of the tests (scratch()), all under one of this process.
    std::string root = std::string(P_tmpdir) + "/quarnel-embed-" + std::to_string(getpid());
    struct stat st;
    if (stat(root.c_str(), &st) == 0) {
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root.c_str());
    }
}

PyObject *module() { return gModule; }

PyObject *run(const std::string &source, const char *filename) {
    PyObject *code = Py_CompileString(source.c_str(), filename, Py_file_input);
    if (code == nullptr) return nullptr;
    PyObject *ns = PyDict_New();
    PyObject *result = nullptr;
    // Without __builtins__ in its globals, the evaluated code would get a nearly empty set of
    // builtins.
    if (ns != nullptr && PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins()) == 0) {
        PyObject *name = PyString_FromString("__main__");
        if (name != nullptr && PyDict_SetItemString(ns, "__name__", name) == 0)
            result = PyEval_EvalCode((PyCodeObject *)code, ns, ns);
        Py_XDECREF(name);
    }
    Py_DECREF(code);
    if (result == nullptr) {
        // The namespace may hold the frame's locals through the traceback.
        Py_XDECREF(ns);
        return nullptr;
    }
    Py_DECREF(result);
    return ns;
}

std::string error_text() {
    if (!PyErr_Occurred()) return "";
    PyObject *type, *value, *tb;
    // The three references are ours from here on. Normalizing makes the value an instance, so that
    // raise ValueError('boom') reads "ValueError: boom".
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string text = "?";
    PyObject *name = type != nullptr ? PyObject_GetAttrString(type, "__name__") : nullptr;
    PyObject *s = value != nullptr ? PyObject_Str(value) : nullptr;
    if (name != nullptr && PyString_Check(name)) text = PyString_AsString(name);
    if (s != nullptr && PyString_Check(s)) text += std::string(": ") + PyString_AsString(s);
    // The traceback's lines, innermost last, for the reader of a failure.
    // A code object's co_filename need not be a string (C code can set any).
    for (PyTracebackObject *t = (PyTracebackObject *)tb; t != nullptr; t = t->tb_next) {
        PyObject *file = t->tb_frame->f_code->co_filename;
        text += std::string("\n  ") + (PyString_Check(file) ? PyString_AS_STRING(file) : "?") + ":" +
                std::to_string(t->tb_lineno);
    }
    // Reading __name__ or calling str() may itself have raised; that error is dropped too.
    PyErr_Clear();
    Py_XDECREF(name);
    Py_XDECREF(s);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return text;
}

std::string run_ok(const std::string &source, const char *filename) {
    PyObject *ns = run(source, filename);
    if (ns == nullptr) return error_text();
    Py_DECREF(ns);
    return "";
}

std::string str_of(PyObject *ns, const char *name) {
    PyObject *v = ns != nullptr ? PyDict_GetItemString(ns, name) : nullptr;
    if (v == nullptr) return "";
    PyObject *s = PyObject_Str(v);
    std::string text = s != nullptr ? PyString_AsString(s) : error_text();
    Py_XDECREF(s);
    return text;
}

std::string scratch(const char *name) {
    // finish() builds the same path to remove it, so the two must change together. An existing
    // directory is kept, so a repeated name finds its earlier files.
    std::string dir = std::string(P_tmpdir) + "/quarnel-embed-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    dir += std::string("/") + name;
    mkdir(dir.c_str(), 0700);
    return dir;
}

Counts counts() {
    // Freeing one batch of garbage can leave more unreachable, so this repeats until a collection
    // finds nothing.
    while (PyGC_Collect() > 0) {
    }
    Counts c;
    // Read before all_objects(), whose list holds a reference to each object in it and would raise
    // the total.
    c.refs = _Py_GetRefTotal();
    PyObject *all = all_objects();
    // An interned name lives for good once first made (a test's new names, the
    // names of a compiled program), and its table's two references are in the
    // total: both are left out, as the interpreter's own cache.
    long interned = 0;
    for (Py_ssize_t i = 0; all != nullptr && i < PyList_GET_SIZE(all); i++) {
        PyObject *o = PyList_GET_ITEM(all, i);
        if (PyString_CheckExact(o) && PyString_CHECK_INTERNED(o)) interned++;
    }
    if (all != nullptr) c.objects = (long)PyList_GET_SIZE(all) - interned;
    Py_XDECREF(all);
    // With 100 interned strings, objects falls by 100 and the references by 200.
    c.refs -= 2 * interned;
    c.blocks = faults::live_blocks();
    return c;
}

std::string growth(const Counts &before, const Counts &after) {
    std::ostringstream s;
    // A fall is not reported: references 100 to 103 with objects 50 to 48 gives " references +3".
    if (after.refs > before.refs) s << " references +" << after.refs - before.refs;
    if (after.objects > before.objects) s << " objects +" << after.objects - before.objects;
    if (after.blocks > before.blocks) s << " module blocks +" << after.blocks - before.blocks;
    return s.str();
}

// Live objects by type name.
std::map<std::string, long> count_types() {
    std::map<std::string, long> types;
    PyObject *all = all_objects();
    for (Py_ssize_t i = 0; all != nullptr && i < PyList_GET_SIZE(all); i++) {
        PyObject *o = PyList_GET_ITEM(all, i);
        if (o != all) types[o->ob_type->tp_name]++;
    }
    Py_XDECREF(all);
    return types;
}

void remember_objects() { gRemembered = count_types(); }

std::string new_objects(int limit) {
    std::ostringstream s;
    for (auto &t : count_types()) {
        // count() is asked first because operator[] alone would insert a zero entry into the
        // remembered tally.
        long before = gRemembered.count(t.first) ? gRemembered[t.first] : 0;
        if (t.second <= before) continue;
        // Only types that grew use up the limit, and the map's order makes them the first by name,
        // not the largest.
        if (limit-- <= 0) break;
        s << " " << t.first << " +" << t.second - before;
    }
    return s.str();
}

void accounted(const std::function<void()> &body) {
    gAccounted = true;
    body();
    // A fatal failure cuts the body short, so its counts would say nothing about leaks.
    if (::testing::Test::HasFatalFailure()) return;
    Counts first = counts();
    body();
    Counts second = counts();
    // Taken after the second count, so the types named in a report are those that grew during run
    // 3.
    remember_objects();
    body();
    Counts third = counts();
    std::string late1 = growth(first, second), late2 = growth(second, third);
    // Totals of 1000, 1004, 1004 pass as a one-time cache fill; 1000, 1002, 1004 fail.
    bool refs = second.refs > first.refs && third.refs > second.refs;
    bool objects = second.objects > first.objects && third.objects > second.objects;
    bool blocks = second.blocks > first.blocks || third.blocks > second.blocks;
    if (refs || objects || blocks)
        ADD_FAILURE() << "the body leaks: run 2" << late1 << "; run 3" << late2
                      << "; new objects:" << new_objects();
    std::string foreign = faults::foreign_release();
    if (!foreign.empty()) ADD_FAILURE() << "the module released a block it never allocated: " << foreign;
}

void CheckedTest::SetUp() {
    gAccounted = true;
    before_ = counts();
    remember_objects();
}

void CheckedTest::TearDown() {
    // The fixture's own objects and a pending exception both hold references, so they go before
    // the count.
    ReleaseBeforeCheck();
    PyErr_Clear();
    Counts after = counts();
    // Unlike growth(), a fall fails here too: it means something was released that the test did
    // not own.
    if (after.refs != before_.refs || after.objects != before_.objects || after.blocks != before_.blocks)
        ADD_FAILURE() << "the test leaves references " << before_.refs << " -> " << after.refs
                      << ", objects " << before_.objects << " -> " << after.objects
                      << ", module blocks " << before_.blocks << " -> " << after.blocks
                      << "; new objects:" << new_objects();
}

bool accounted_ran() { return gAccounted; }
// The flag is otherwise only ever set, so without a reset an earlier test would answer for a later
// one.
void accounted_reset() { gAccounted = false; }

}  // namespace embed
