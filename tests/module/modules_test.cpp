// Module tracking, on programs that import: the scan a client runs when it connects,
// the list of new imports, the reports of module bodies that run (first imports and
// reloads), the import callback and register_module, and breakpoints set under
// another name of a module's file before the module is imported.
#include "breakpoints_testutil.h"

#include "host/src/internal.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace modtest {
namespace {

using pyhost::Frame;
using pyhost::Ref;

constexpr int kAllDepths = 0xffffff;

std::string cwd() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? buf : "";
}

std::vector<std::string> strings(PyObject *list) {
    std::vector<std::string> out;
    for (Py_ssize_t i = 0; list && PyList_Check(list) && i < PyList_GET_SIZE(list); i++) {
        PyObject *s = PyList_GET_ITEM(list, i);
        out.push_back(PyString_Check(s) ? PyString_AS_STRING(s) : "<not a str>");
    }
    return out;
}

// A module subtype whose attribute look-ups all raise RuntimeError, as a lazily
// loading module may when its loading fails.
Ref raising_module(const char *name, const char *file) {
    Ref methods(PyDict_New());
    Ref raise = pyhost::native("__getattribute__", [](PyObject *) -> PyObject * {
        PyErr_SetString(PyExc_RuntimeError, "lazy module failed to load");
        return nullptr;
    });
    PyDict_SetItemString(methods, "__getattribute__", raise);
    Ref cls(_PyHost_NewSubclass("LazyModule", &PyModule_Type, methods));
    Ref m = pyhost::call(cls, {name});
    if (m && file) PyModule_AddStringConstant(m, "__file__", file);
    return m;
}

class ModulesTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        char tmpl[] = "/tmp/quarnel_mod_XXXXXX";
        char *d = mkdtemp(tmpl);
        char real[PATH_MAX];
        dir = d && realpath(d, real) ? real : "/tmp";
        main_file = file("main.py");
        saved_cwd_ = cwd();
    }
    void TearDown() override {
        ModuleTest::TearDown();
        if (!saved_cwd_.empty() && chdir(saved_cwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back";
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void ReleaseBeforeCheck() override {
        ModuleTest::ReleaseBeforeCheck();  // parks the tracer: our callbacks are dropped
        for (const std::string &name : defined_) pyhost::forget_module(name);
        defined_.clear();
        line_cb_ = Ref();
        import_cb_ = Ref();
    }

    // A real file in the scratch directory (samefile stats it); its path.
    std::string file(const std::string &name) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << "# " << name << "\n";
        return path;
    }

    // A module `name` whose body defines g (lines 20-21 of `file`) and sets VALUE.
    void define(const std::string &name, const char *module_file,
                const std::string &co_filename = "") {
        pyhost::define_module(name, module_file, co_filename, [](Frame &f) -> Ref {
            f.line(1);
            pyhost::CodeSpec cs;
            cs.name = "g";
            cs.firstlineno = 20;
            f.def(cs, [](Frame &fr) {
                fr.line(21);
                return Ref();
            });
            Ref v = pyhost::integer(1);
            PyDict_SetItemString(f.globals(), "VALUE", v);
            return Ref();
        });
        defined_.push_back(name);
    }

    void init(int use_import_hook, bool with_import_cb = true) {
        line_cb_ = pyhost::native("line_cb", [this](PyObject *a) -> PyObject * {
            PyFrameObject *f = (PyFrameObject *)PyTuple_GetItem(a, 0);
            stops.push_back("line " + std::string(PyString_AsString(f->f_code->co_name)) + ":" +
                            std::to_string(f->f_lineno));
            Py_RETURN_NONE;
        });
        import_cb_ = pyhost::native("import_cb", [this](PyObject *a) -> PyObject * {
            PyObject *m = PyTuple_GetItem(a, 0);
            imports.push_back(PyModule_Check(m) ? PyModule_GetName(m) : pyhost::repr(m));
            Py_RETURN_NONE;
        });
        PyObject *n = noop();
        ok("init", {0, 0, use_import_hook, 0, 1, n, line_cb_, n, n, n,
                    with_import_cb ? import_cb_.get() : Py_None, builtin_import()});
        ok("continue_run");
    }

    // Runs `body` as the script main.py, traced from its first statement.
    Ref run(pyhost::Body body) {
        Ref start = pyhost::getattr(mod(), "start_trace");
        Ref r = pyhost::run_script(main_file.c_str(), main_file, [&](Frame &f) -> Ref {
            f.call(start, {0, kAllDepths});
            return body(f);
        });
        EXPECT_TRUE(r) << "the program failed: " << pyhost::fetch_error();
        ok("stop_trace");
        return r;
    }

    std::vector<std::string> new_imports() {
        Ref l = ok("get_new_imports");
        return strings(l);
    }

    // The import callbacks of this test's modules (the start of tracing calls it for
    // every loaded module as well).
    std::vector<std::string> ours() const {
        std::vector<std::string> out;
        for (const std::string &s : imports)
            if (s.find("qm_") != std::string::npos) out.push_back(s);
        return out;
    }

    std::string resolved(int line) {
        std::vector<Breakpoint *> c = bptest::chain(line);
        if (c.empty()) return "<no breakpoint>";
        return c[0]->resolved_file ? c[0]->resolved_file : "<unresolved>";
    }

    static PyObject *reload_fn() { return PyDict_GetItemString(PyEval_GetBuiltins(), "reload"); }
    static PyObject *loaded(const char *name) {
        return PyDict_GetItemString(PyImport_GetModuleDict(), name);
    }

    std::string dir, main_file;
    std::vector<std::string> stops, imports;

private:
    std::vector<std::string> defined_;
    std::string saved_cwd_;
    Ref line_cb_, import_cb_;
};

// The client's scan reports the file of every loaded module, made absolute against
// the current directory with a compiled name cut back to its source, and skips
// whatever else sys.modules holds, leaving no error behind. get_new_imports hands
// the list over and starts a new one.
TEST_F(ModulesTest, ConnectModuleScanReportsTheFilesOfLoadedModules) {
    init(1);
    std::string abs_file = file("qm_abs.py");
    define("qm_abs", abs_file.c_str());
    define("qm_rel", "qm_rel.pyc");
    define("qm_nofile", nullptr);
    Ref nonstr(PyModule_New("qm_nonstr"));
    PyModule_AddObject(nonstr, "__file__", pyhost::integer(5).release());
    Ref uni(PyModule_New("qm_unicode"));
    PyModule_AddObject(uni, "__file__", pyhost::unicode("/u/qm_unicode.py").release());
    Ref longname(PyModule_New("qm_long"));
    PyModule_AddStringConstant(longname, "__file__", ("/" + std::string(kPathBufSize, 'l')).c_str());
    Ref lazy = raising_module("qm_lazy", (dir + "/qm_lazy.py").c_str());
    Ref bodies, first, second;
    run([&](Frame &f) -> Ref {
        f.import("qm_abs");
        f.import("qm_rel");
        f.import("qm_nofile");
        bodies = f.call(pyhost::getattr(mod(), "get_new_imports"));
        PyObject *mods = PyImport_GetModuleDict();
        PyDict_SetItemString(mods, "qm_none", Py_None);
        PyDict_SetItemString(mods, "qm_int", pyhost::integer(7));
        PyDict_SetItemString(mods, "qm_nonstr", nonstr);
        PyDict_SetItemString(mods, "qm_unicode", uni);
        PyDict_SetItemString(mods, "qm_long", longname);
        PyDict_SetItemString(mods, "qm_lazy", lazy);
        f.call(pyhost::getattr(mod(), "connect_module_scan"));
        first = f.call(pyhost::getattr(mod(), "get_new_imports"));
        second = f.call(pyhost::getattr(mod(), "get_new_imports"));
        return Ref();
    });
    EXPECT_NO_PY_ERROR();
    // The bodies that ran came first, in order (the one without a file is not seen).
    EXPECT_EQ((std::vector<std::string>{abs_file, cwd() + "/qm_rel.py"}), strings(bodies));
    std::vector<std::string> ours, library, scanned = strings(first);
    for (const std::string &s : scanned) {
        EXPECT_EQ('/', s[0]) << s;
        if (s.find("qm_") != std::string::npos) ours.push_back(s);
        if (s.find("/lib/python2.5/") != std::string::npos) library.push_back(s);
    }
    std::sort(ours.begin(), ours.end());
    std::vector<std::string> expected = {abs_file, cwd() + "/qm_rel.py"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, ours);
    // The script, and the library modules loaded at start-up under .pyc names.
    EXPECT_EQ(1, std::count(scanned.begin(), scanned.end(), main_file));
    EXPECT_NE(library.end(), std::find(library.begin(), library.end(), "/opt/pyhost/lib/python2.5/codecs.py"));
    ASSERT_TRUE(second && PyList_Check(second.get()));
    EXPECT_EQ(0, PyList_GET_SIZE(second.get()));
    EXPECT_NE(first.get(), second.get());
    // The list handed over is the caller's: changing it changes nothing in the tracer.
    PyList_Append(second, pyhost::str("/x.py"));
    EXPECT_EQ(std::vector<std::string>{}, new_imports());
}

// Each start of tracing registers every module already loaded, calling the import
// callback for it and binding its breakpoints, skips what is not a module (and a
// module whose look-up fails, leaving no error), and registers the main script.
TEST_F(ModulesTest, StartOfTracingRegistersTheLoadedModules) {
    init(0);
    ASSERT_EQ(0, chdir(dir.c_str()));
    std::string real = file("qm_pre.py");
    std::string link = dir + "/qm_pre_link.py";
    ASSERT_EQ(0, symlink(real.c_str(), link.c_str()));
    define("qm_pre", real.c_str());
    Ref pre(PyImport_ImportModule("qm_pre"));
    ASSERT_TRUE(pre) << pyhost::fetch_error();
    PyObject *mods = PyImport_GetModuleDict();
    PyDict_SetItemString(mods, "qm_none", Py_None);
    PyDict_SetItemString(mods, "qm_int", pyhost::integer(7));
    Ref lazy = raising_module("qm_lazy", (dir + "/qm_lazy.py").c_str());
    PyDict_SetItemString(mods, "qm_lazy", lazy);
    ok("set_break", {link, 21, 1, 0, nullptr, 0});
    ok("set_break", {"main.py", 5, 1, 0, nullptr, 0});
    std::string pre_bp, main_bp, pending;
    run([&](Frame &f) -> Ref {
        pending = pyhost::error_text();
        pre_bp = resolved(21);
        main_bp = resolved(5);
        f.line(5);
        f.call(pyhost::getattr(pre, "g"));
        return Ref();
    });
    EXPECT_EQ("", pending);
    EXPECT_EQ(std::vector<std::string>{"qm_pre"}, ours());
    EXPECT_EQ(real, pre_bp);
    EXPECT_EQ(main_file, main_bp);
    EXPECT_EQ((std::vector<std::string>{"line <module>:5", "line g:21"}), stops);
}

// sys.modules replaced by something that is not a dict, or gone: both scans find
// nothing to report or register, and leave no error.
TEST_F(ModulesTest, ScansOfAReplacedOrMissingSysModules) {
    init(1);
    PyObject *sysdict = PyModule_GetDict(PyImport_AddModule("sys"));
    Ref saved = Ref::borrow(PyDict_GetItemString(sysdict, "modules"));
    Ref values_raise = pyhost::native("values", [](PyObject *) -> PyObject * {
        PyErr_SetString(PyExc_RuntimeError, "no values");
        return nullptr;
    });
    Ref methods(PyDict_New());
    PyDict_SetItemString(methods, "values", values_raise);
    Ref cls(_PyHost_NewStyleClass("Modules", methods));
    struct Case {
        const char *label;
        Ref replacement;  // Ref(): removed
    } const cases[] = {
        {"an int", pyhost::integer(5)},
        {"a tuple of modules", pyhost::tuple({Ref::borrow(PyImport_AddModule("codecs"))})},
        {"values() raising", pyhost::call(cls)},
        {"missing", Ref()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        imports.clear();
        std::string pending;
        run([&](Frame &) -> Ref {
            ok("stop_trace");  // the next start scans again
            if (c.replacement) PyDict_SetItemString(sysdict, "modules", c.replacement);
            else PyDict_DelItemString(sysdict, "modules");
            imports.clear();
            Ref started = m("start_trace", {0, kAllDepths});
            Ref scanned = m("connect_module_scan");
            pending = started && scanned ? pyhost::error_text() : pyhost::fetch_error();
            PyDict_SetItemString(sysdict, "modules", saved);
            return Ref();
        });
        EXPECT_EQ("", pending);
        EXPECT_EQ(std::vector<std::string>{}, new_imports());
        EXPECT_EQ(std::vector<std::string>{}, imports);
    }
}

// A module subtype's look-up, run by the start-of-tracing scan, may change the very
// list that a values() method of sys.modules handed out, freeing the module being
// registered but for the scan's own reference.
TEST_F(ModulesTest, ScanHoldsEachModuleWhileItIsRegistered) {
    Ref shared = pyhost::list({});
    std::string file_name = dir + "/qm_only_here.py";
    Ref getattribute = pyhost::native("__getattribute__", [&](PyObject *) -> PyObject * {
        Py_INCREF(Py_None);
        if (PyList_SetItem(shared, 0, Py_None) < 0) return nullptr;
        return Py_BuildValue("{ss}", "__file__", file_name.c_str());
    });
    Ref methods(PyDict_New());
    PyDict_SetItemString(methods, "__getattribute__", getattribute);
    Ref lazy_cls(_PyHost_NewSubclass("SelfDroppingModule", &PyModule_Type, methods));
    PyList_Append(shared, pyhost::call(lazy_cls, {"qm_only_here"}));
    Ref values = pyhost::native("values", [&](PyObject *) -> PyObject * {
        Py_INCREF(shared.get());
        return shared.get();
    });
    Ref modules_methods(PyDict_New());
    PyDict_SetItemString(modules_methods, "values", values);
    Ref cls(_PyHost_NewStyleClass("SharedModules", modules_methods));
    Ref fake = pyhost::call(cls);
    init(0);
    PyObject *sysdict = PyModule_GetDict(PyImport_AddModule("sys"));
    Ref saved = Ref::borrow(PyDict_GetItemString(sysdict, "modules"));
    PyDict_SetItemString(sysdict, "modules", fake);
    Ref started = m("start_trace", {0, kAllDepths});
    PyDict_SetItemString(sysdict, "modules", saved);
    EXPECT_TRUE(started) << pyhost::fetch_error();
    ok("stop_trace");
    EXPECT_EQ(std::vector<std::string>{"qm_only_here"}, imports);
    EXPECT_EQ(Py_None, PyList_GET_ITEM(shared.get(), 0));
}

// Every run of a module body while tracing is on reports its file once: the first
// import and each reload, whether imports go through the hook or not; an import of a
// loaded module runs no body, and a reload after tracing stopped is not seen.
TEST_F(ModulesTest, ModuleBodiesThatRunWhileTracingAreReportedOnce) {
    for (int use_import_hook : {1, 0}) {
        SCOPED_TRACE(use_import_hook ? "through the hook" : "without the hook");
        PyDict_SetItemString(PyEval_GetBuiltins(), "__import__", builtin_import());
        init(use_import_hook);
        imports.clear();
        std::string path = file("qm_r.py");
        define("qm_r", path.c_str());
        Ref m;
        std::vector<std::string> files;
        bool hooked = false;
        run([&](Frame &f) -> Ref {
            hooked = PyDict_GetItemString(PyEval_GetBuiltins(), "__import__") ==
                     pyhost::getattr(mod(), "import_hook").get();
            m = f.import("qm_r");
            f.import("qm_r");
            files.push_back(pyhost::str_of(pyhost::getattr(m, "__file__")));
            f.call(reload_fn(), {m});
            files.push_back(pyhost::str_of(pyhost::getattr(m, "__file__")));
            return Ref();
        });
        EXPECT_EQ(use_import_hook == 1, hooked);
        // The reload loads the compiled file; the report names the source.
        EXPECT_EQ((std::vector<std::string>{path, path + "c"}), files);
        EXPECT_EQ((std::vector<std::string>{path, path}), new_imports());
        // Each import statement through the hook calls the callback, a reload none.
        std::vector<std::string> expected_calls;
        if (use_import_hook) expected_calls = {"qm_r", "qm_r"};
        EXPECT_EQ(expected_calls, ours());
        Ref again(PyImport_ReloadModule(m));
        ASSERT_TRUE(again) << pyhost::fetch_error();
        EXPECT_EQ(std::vector<std::string>{}, new_imports());
        pyhost::forget_module("qm_r");
    }
}

// Module-level code is told by its name: "<module>", as the 2.5 compiler names it, or
// "?"; code of any other name that runs with its globals as its locals is not a
// module body. Code without a file is not reported.
TEST_F(ModulesTest, ModuleLevelCodeIsToldByItsName) {
    init(0);
    struct Case {
        const char *co_name;
        const char *filename;
        bool reported;
    } const cases[] = {
        {"<module>", "qm_code1.py", true},
        {"?", "qm_code2.py", true},
        {"main", "qm_code3.py", false},
        {"<module>", "<string>", false},
    };
    std::vector<std::string> expected;
    run([&](Frame &) -> Ref {
        for (const Case &c : cases) {
            pyhost::CodeSpec cs;
            cs.name = c.co_name;
            cs.filename = c.filename;
            Ref code = pyhost::make_code(cs, [](Frame &f) {
                f.line(1);
                return Ref();
            });
            // Flags of module-level code whatever the name (as new.code can make): the
            // frame's locals are its globals, and only the name tells.
            ((PyCodeObject *)code.get())->co_flags &= ~(CO_OPTIMIZED | CO_NEWLOCALS);
            Ref globals = pyhost::dict();
            PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
            Ref r(_PyHost_EvalModuleCode((PyCodeObject *)code.get(), globals));
            EXPECT_TRUE(r) << pyhost::fetch_error();
            if (c.reported) expected.push_back(cwd() + "/" + c.filename);
        }
        return Ref();
    });
    EXPECT_EQ(expected, new_imports());
}

// set_import_cb(None) stops the callbacks; the hook still imports and binds the
// breakpoints of the imported module. A new callback is called again; a call without
// an argument is refused and keeps the callback.
TEST_F(ModulesTest, SetImportCbNoneStopsTheCallbacksButNotTheBreakpointTransfer) {
    init(1);
    std::string real = file("qm_cb.py");
    std::string link = dir + "/qm_cb_link.py";
    ASSERT_EQ(0, symlink(real.c_str(), link.c_str()));
    define("qm_cb", real.c_str());
    define("qm_cb2", file("qm_cb2.py").c_str());
    ok("set_break", {link, 21, 1, 0, nullptr, 0});
    Ref set_cb = pyhost::getattr(mod(), "set_import_cb");
    std::string at_import;
    run([&](Frame &f) -> Ref {
        f.call(set_cb, {nullptr});
        Ref m = f.import("qm_cb");
        at_import = resolved(21);
        f.call(pyhost::getattr(m, "g"));
        return Ref();
    });
    EXPECT_EQ(std::vector<std::string>{}, ours());
    EXPECT_EQ(real, at_import);
    EXPECT_EQ(std::vector<std::string>{"line g:21"}, stops);

    Ref cb = pyhost::native("import_cb", [this](PyObject *a) -> PyObject * {
        imports.push_back("new " + std::string(PyModule_GetName(PyTuple_GetItem(a, 0))));
        Py_RETURN_NONE;
    });
    ok("set_import_cb", {cb, "ignored"});
    Ref r = pyhost::run_script(main_file.c_str(), main_file, [&](Frame &f) -> Ref {
        f.import("qm_cb2");
        return Ref();
    });
    EXPECT_TRUE(r) << pyhost::fetch_error();
    EXPECT_FALSE(m("set_import_cb"));
    EXPECT_EQ("IndexError: tuple index out of range", pyhost::fetch_error());
    r = pyhost::run_script(main_file.c_str(), main_file, [&](Frame &f) -> Ref {
        pyhost::forget_module("qm_cb2");
        define("qm_cb2", file("qm_cb2.py").c_str());
        f.import("qm_cb2");
        return Ref();
    });
    // The first of these imports started tracing again (it had been stopped in the
    // traced thread), and that start reported every loaded module as well.
    EXPECT_EQ((std::vector<std::string>{"new qm_cb", "new qm_cb2", "new qm_cb2"}), ours());
    ok("set_import_cb", {nullptr});  // the callback refers to this test
}

// register_module: the import callback sees the object, the module's functions are
// named by its file, its breakpoints bind, and the result is the registered full
// path, or None when the object gives none; a failing look-up of the object is the
// caller's exception, with no callback and nothing registered.
TEST_F(ModulesTest, RegisterModuleResults) {
    init(0);
    std::string real = file("qm_reg.py");
    auto module_with = [](const char *name, PyObject *file_value) {
        Ref m(PyModule_New(name));
        if (file_value) PyModule_AddObject(m, "__file__", Ref::borrow(file_value).release());
        return m;
    };
    const std::string abs_result = "'" + real + "'";
    const std::string rel_result = "'" + cwd() + "/qm_b.py'";
    struct Case {
        const char *label;
        Ref arg;
        std::string result;  // the repr, or the error
        const char *callback;
    } const cases[] = {
        {"absolute", module_with("qm_a", pyhost::str(real)), abs_result, "qm_a"},
        {"relative compiled", module_with("qm_b", pyhost::str("qm_b.pyc")), rel_result, "qm_b"},
        {"no file", module_with("qm_c", nullptr), "None", "qm_c"},
        {"pseudo name", module_with("qm_d", pyhost::str("<string>")), "None", "qm_d"},
        {"file not a str", module_with("qm_e", pyhost::integer(3)), "None", "qm_e"},
        {"not a module", pyhost::integer(5), "None", "5"},
        {"raising subtype", raising_module("qm_f", real.c_str()),
         "RuntimeError: lazy module failed to load", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        imports.clear();
        // A function of the module: registered, it keeps the module's file as its
        // name after the module's __file__ changes.
        Ref globals = PyModule_Check(c.arg.get()) ? Ref::borrow(PyModule_GetDict(c.arg)) : pyhost::dict();
        pyhost::CodeSpec cs;
        cs.name = "claimed";
        cs.filename = dir + "/elsewhere.py";
        std::string frame_file;
        Ref probe = pyhost::make_function(
            pyhost::make_code(cs, [&](Frame &f) {
                Ref name = f.call(pyhost::getattr(mod(), "get_frame_file"), {(PyObject *)f.frame()});
                frame_file = pyhost::str_of(name);
                return Ref();
            }),
            globals);
        PyDict_SetItemString(globals, "claimed", probe);
        Ref r = m("register_module", {c.arg});
        EXPECT_EQ(c.result, r ? pyhost::repr(r) : pyhost::fetch_error());
        EXPECT_EQ(c.callback ? std::vector<std::string>{c.callback} : std::vector<std::string>{},
                  imports);
        std::string moved = dir + "/moved.py";
        PyDict_SetItemString(globals, "__file__", pyhost::str(moved));
        Ref called = pyhost::call(probe);
        ASSERT_TRUE(called) << pyhost::fetch_error();
        bool registered = c.result[0] == '\'';
        EXPECT_EQ(registered ? c.result.substr(1, c.result.size() - 2) : moved, frame_file);
        PyDict_Clear(globals);
    }
    EXPECT_FALSE(m("register_module"));
    EXPECT_EQ("TypeError: register_module() takes exactly 1 argument (0 given)", pyhost::fetch_error());
}

// A breakpoint set under another name of a module's file before the module is
// imported binds when the import registers the module, and stops in it; the same
// when a thread that is not traced imports it and the traced one runs it.
TEST_F(ModulesTest, BreakpointUnderAnotherNameBindsAtTheImport) {
    struct Case {
        const char *name_kind;  // "relative", "symlink", "compiled"
        bool other_thread;
    } const cases[] = {
        {"relative", false}, {"symlink", false}, {"compiled", false},
        {"relative", true},  {"symlink", true},  {"compiled", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name_kind) + (c.other_thread ? ", other thread" : ""));
        stops.clear();
        init(1);
        ASSERT_EQ(0, chdir(dir.c_str()));
        std::string real = file("qm_bp.py");
        std::string kind = c.name_kind, other;
        if (kind == "relative") other = "qm_bp.py";
        if (kind == "compiled") other = real + "c";
        if (kind == "symlink") {
            other = dir + "/qm_bp_link.py";
            unlink(other.c_str());
            ASSERT_EQ(0, symlink(real.c_str(), other.c_str()));
        }
        define("qm_bp", real.c_str());
        ok("set_break", {other, 21, 1, 0, nullptr, 0});
        Ref import_there = pyhost::native("import_there", [](PyObject *) -> PyObject * {
            return PyImport_ImportModule("qm_bp");
        });
        std::string before, at_import;
        run([&](Frame &f) -> Ref {
            before = resolved(21);
            if (c.other_thread) f.join(f.start_thread(import_there));
            else f.import("qm_bp");
            at_import = resolved(21);
            f.call(pyhost::getattr(loaded("qm_bp"), "g"));
            return Ref();
        });
        EXPECT_EQ("<unresolved>", before);
        EXPECT_EQ(real, at_import);
        EXPECT_EQ(std::vector<std::string>{"line g:21"}, stops);
        ok("clear_all_breaks");
        pyhost::forget_module("qm_bp");
    }
}

// A thousand imports, reloads, scans and registrations leave the accounting as it
// was after the first few, but for what the pathname table has not collected yet
// (the fixture then checks the whole test, after the tracer let go of its tables).
TEST_F(ModulesTest, RepeatedImportsReloadsAndScansLeaveTheAccountingUnchanged) {
    init(1);
    std::string path = file("qm_many.py");
    define("qm_many", path.c_str());
    // The pathname table keeps the bytecode strings of code that has gone until its
    // periodic collection; those are the only objects allowed to pile up meanwhile.
    auto table_entries = [] { return (Py_ssize_t)bptest::state().path->co_pathnames.entries.entry_count; };
    pyhost::RefSnapshot warm, end;
    Py_ssize_t warm_entries = 0, end_entries = 0;
    run([&](Frame &f) -> Ref {
        Ref scan = pyhost::getattr(mod(), "connect_module_scan");
        Ref take = pyhost::getattr(mod(), "get_new_imports");
        Ref reg = pyhost::getattr(mod(), "register_module");
        for (int i = 0; i < 1000; i++) {
            // Both at the same point of an iteration, with the same objects in hand.
            if (i == 10) {
                warm = pyhost::snapshot();
                warm_entries = table_entries();
            } else if (i == 999) {
                end = pyhost::snapshot();
                end_entries = table_entries();
            }
            if (loaded("qm_many")) PyDict_DelItemString(PyImport_GetModuleDict(), "qm_many");
            Ref m = f.import("qm_many");
            f.call(reload_fn(), {m});
            f.call(scan);
            f.call(reg, {m});
            f.call(take);
        }
        return Ref();
    });
    Py_ssize_t kept = end_entries - warm_entries;
    EXPECT_EQ(warm.total + kept, end.total);
    EXPECT_EQ(warm.live + (size_t)kept, end.live) << pyhost::describe_new_objects(warm).substr(0, 2000);
}

}  // namespace
}  // namespace modtest
