// Tying breakpoint files to registered module files, and matching frames by them.
#include "breakpoints_testutil.h"

#include "src/internal.h"

namespace bptest {
namespace {

class BreakpointResolution : public ClientTest {
protected:
    std::string resolved(int line) {
        std::vector<Breakpoint *> c = chain(line);
        if (c.empty()) return "<no breakpoint>";
        return c[0]->resolved_file ? c[0]->resolved_file : "<unresolved>";
    }
    size_t registered_count() { return state().mod->table.entry_count; }
};

TEST_F(BreakpointResolution, SymlinkedNameResolvesWhenAFrameOfTheFileMeetsIt) {
    start_tracer(1);
    std::string script = tmp.file("main.py");
    std::string real = tmp.file("real_mod.py");
    std::string link = tmp.link("alias_mod.py", real);
    ASSERT_NE("", link);
    set_break(link, 21);
    std::vector<std::string> seen;
    on_stop = [&](const std::string &, PyFrameObject *) { seen.push_back(resolved(21)); };

    pyhost::CodeSpec cs;
    cs.name = "g";
    cs.filename = real;
    cs.firstlineno = 20;
    run_traced(script, [&](Frame &f) {
        Ref g = def(f, cs, [](Frame &fr) {
            fr.line(21);
            fr.line(21);
            return Ref();
        });
        f.line(2);
        seen.push_back(resolved(21));  // tracing started, its file not met yet
        f.call(g);
        return Ref();
    });
    // Unresolved until the first decision in the file; then the module's registered name.
    EXPECT_EQ((std::vector<std::string>{"<unresolved>", real, real}), seen);
    EXPECT_EQ((std::vector<int>{21, 21}), stop_lines());
    EXPECT_EQ(real, loaded_module(real));
    // The other name of the file now finds it with one probe.
    EXPECT_EQ(real, loaded_module(link));
    CU_HashTable *mods = &state().mod->table;
    EXPECT_EQ(mods->find(mods, link.c_str())->value, (void *)find_module_fn()(link.c_str()));
    // set_break starts tracing again, and every start registers the main script
    // (sys.argv[0]); apart from that, the other name adds no entry.
    size_t entries = registered_count();
    PyObject *argv = PySys_GetObject((char *)"argv");
    std::string argv0 = argv && PyList_Size(argv) > 0 ? PyString_AsString(PyList_GetItem(argv, 0)) : "";
    if (!argv0.empty() && !has_loaded_module_key(argv0)) entries++;
    set_break(link, 30);
    EXPECT_EQ(real, resolved(30));
    EXPECT_EQ(entries, registered_count());
}

TEST_F(BreakpointResolution, BreakpointSetAfterItsModuleIsRegisteredResolvesAtOnce) {
    start_tracer(1);
    std::string real = tmp.file("known.py");
    std::string link = tmp.link("known_link.py", real);
    set_break(link, 8);
    EXPECT_EQ("<unresolved>", resolved(8));
    // Registers the real path without running a frame. The waiting breakpoint carries the link's
    // name, so the two meet only because both names lead to one file on disk.
    resolve_fn()(real.c_str());
    // The waiting breakpoint was resolved by the registration.
    EXPECT_EQ(real, resolved(8));
    // This file is never created and matches no registered module, so its breakpoint stays
    // unresolved.
    set_break(tmp.path() + "/other.py", 9);
    EXPECT_EQ("<unresolved>", resolved(9));
    set_break(real, 10);
    EXPECT_EQ(real, resolved(10));
}

TEST_F(BreakpointResolution, RegisteredNamesLoseOnlyTheCOfPyc) {
    start_tracer(1);
    // The last two cases sit at the buffer's edge: the 3 characters of "/p/" plus kPathBufSize - 4
    // make kPathBufSize - 1, leaving one byte for the ending zero, while one character more is
    // refused. "/usr/bin/myproc" and "c" end in c but not in .pyc, so they stay whole.
    struct Case {
        std::string given, registered;  // "" registered: refused
    } cases[] = {
        {"/p/m.pyc", "/p/m.py"},
        {"/usr/bin/myproc", "/usr/bin/myproc"},
        {"/p/n.py", "/p/n.py"},
        {".pyc", ".py"},
        {"c", "c"},
        {"/p/" + std::string(kPathBufSize - 4, 'a'), "/p/" + std::string(kPathBufSize - 4, 'a')},
        {"/p/" + std::string(kPathBufSize - 3, 'b'), ""},
    };
    for (const Case &c : cases) {
        size_t before = registered_count();
        resolve_fn()(c.given.c_str());
        if (c.registered.empty()) {
            EXPECT_EQ(before, registered_count()) << c.given.size();
            continue;
        }
        EXPECT_EQ(c.registered, loaded_module(c.registered)) << c.given.substr(0, 40);
        // The given name is a key only if nothing was cut from it: "/p/m.py" is found, "/p/m.pyc"
        // is not.
        EXPECT_EQ(c.given == c.registered, has_loaded_module_key(c.given)) << c.given.substr(0, 40);
    }
    // A name already known is not registered again.
    size_t before = registered_count();
    resolve_fn()("/p/m.py");
    resolve_fn()("/p/m.pyc");
    EXPECT_EQ(before, registered_count());
}

TEST_F(BreakpointResolution, ImportedModulesRegisterTheirStringFile) {
    struct Case {
        int resolve;
        const char *what;
        bool registers;
    } cases[] = {
        {1, "file", true}, {1, "no file", false}, {1, "int file", false},
        {1, "not a module", false}, {1, "module subtype", true}, {0, "file", false},
    };
    Ref module_subtype(_PyHost_NewSubclass("ModuleSubtype", &PyModule_Type, nullptr));
    ASSERT_TRUE(module_subtype);
    for (const Case &c : cases) {
        // Every case uses the same file name, so each needs a fresh init; a key left by the first
        // case would fail the ones that expect no registration.
        start_tracer(c.resolve);
        std::string file = tmp.path() + "/xfer_mod.pyc";
        Ref module = pyhost::new_module("xfer_mod", std::string(c.what) == "no file" ? nullptr : file.c_str());
        if (std::string(c.what) == "int file")
            PyDict_SetItemString(PyModule_GetDict(module), "__file__", pyhost::integer(3));
        Ref target = std::string(c.what) == "not a module"     ? pyhost::dict()
                     : std::string(c.what) == "module subtype" ? pyhost::call(module_subtype, {"xfer_mod"})
                                                               : module;
        // The dict and the subtype instance get the same string __file__ as the plain module, so
        // what differs between these cases is the type of the object and not a missing file name.
        if (target.get() != module.get())
            PyDict_SetItemString(PyModule_Check(target) ? PyModule_GetDict(target) : target.get(), "__file__",
                                 pyhost::str(file));
        size_t before = registered_count();
        xfer_fn()(target);
        std::string source = file.substr(0, file.size() - 1);
        EXPECT_EQ(c.registers, has_loaded_module_key(source)) << c.resolve << " " << c.what;
        // The count is compared as well as the key, so a refused object may not add an entry under
        // some other name either.
        EXPECT_EQ(before + (c.registers ? 1 : 0), registered_count()) << c.resolve << " " << c.what;
    }
}

TEST_F(BreakpointResolution, WithoutResolvingBreakpointsStopInImportedModules) {
    start_tracer(0);
    std::string script = tmp.file("main0.py");
    std::string real = tmp.file("imported0.py");
    std::string link = tmp.link("imported0_link.py", real);
    set_break(link, 3);
    // Resolved to its own name at once.
    EXPECT_EQ(link, resolved(3));
    // The module's code runs under the real path while the breakpoint names the link, so comparing
    // the two strings alone would give no stop.
    pyhost::define_module("imported0", real.c_str(), real, [](Frame &f) {
        f.line(3);
        return Ref();
    });
    run_traced(script, [&](Frame &f) {
        f.line(1);
        f.import("imported0");
        return Ref();
    });
    pyhost::forget_module("imported0");
    EXPECT_EQ(std::vector<int>{3}, stop_lines());
    // Matched by the file system, registering nothing.
    EXPECT_FALSE(has_loaded_module_key(real));
    EXPECT_FALSE(has_loaded_module_key(link));
}

TEST_F(BreakpointResolution, WithResolvingBreakpointsStopInImportedModulesToo) {
    start_tracer(1);
    std::string script = tmp.file("main1.py");
    std::string real = tmp.file("imported1.py");
    set_break(real, 3);
    pyhost::define_module("imported1", real.c_str(), real, [](Frame &f) {
        f.line(3);
        return Ref();
    });
    run_traced(script, [&](Frame &f) {
        f.line(1);
        f.import("imported1");
        return Ref();
    });
    pyhost::forget_module("imported1");
    EXPECT_EQ(std::vector<int>{3}, stop_lines());
    // Nothing here calls resolve_fn directly; the import and the module's own frame are enough to
    // resolve the breakpoint.
    EXPECT_EQ(real, resolved(3));
}

}  // namespace
}  // namespace bptest
