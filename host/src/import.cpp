// The import machinery: sys.modules, the driver's defined modules, extension modules
// NAME.so found in the directories the driver names, dotted names, fromlist, reload.
#include "internal.h"
#include "pyhost/pyhost.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <string>
#include <vector>

// The full name of the extension being initialised, so that a module inside a package
// that calls Py_InitModule with its short name lands under its full name (modsupport.cpp).
const char *_PyHost_PackageContext = nullptr;

namespace {

std::vector<std::string> gExtDirs;

PyObject *modules() { return PyThreadState_Get()->interp->modules; }

bool is_file(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The directories searched for an extension: a package's __path__ for its submodules
// (none for a module that is not a package), the driver's for top-level modules.
std::vector<std::string> search_dirs(PyObject *parent) {
    std::vector<std::string> dirs;
    if (parent) {
        PyObject *path = PyObject_GetAttrString(parent, "__path__");
        if (!path) {
            PyErr_Clear();
        } else {
            if (PyList_Check(path)) {
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(path); i++) {
                    PyObject *d = PyList_GET_ITEM(path, i);
                    if (PyString_Check(d)) dirs.push_back(PyString_AS_STRING(d));
                }
            }
            Py_DECREF(path);
        }
        return dirs;
    }
    return gExtDirs;
}

// Loads the extension `part`.so as module `fullname`. New reference; NULL with an
// error if it failed; NULL without one if there is no such file.
PyObject *load_extension(const std::string &fullname, const std::string &part, PyObject *parent) {
    std::string path;
    for (const std::string &dir : search_dirs(parent)) {
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + part + ".so";
        if (is_file(candidate)) {
            path = candidate;
            break;
        }
    }
    if (path.empty()) return nullptr;
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        const char *err = dlerror();
        PyErr_SetString(PyExc_ImportError, err ? err : "cannot load the shared object");
        return nullptr;
    }
    std::string init_name = "init" + part;
    void (*init)() = reinterpret_cast<void (*)()>(dlsym(handle, init_name.c_str()));
    if (!init) {
        PyErr_Format(PyExc_ImportError, "dynamic module does not define init function (%s)",
                     init_name.c_str());
        return nullptr;
    }
    const char *saved = _PyHost_PackageContext;
    _PyHost_PackageContext = fullname.c_str();
    _PyHost_NoteExtensionImage(reinterpret_cast<void *>(init));
    {
        _PyHost_RunAs as(kHostRunsExtension);
        init();
    }
    _PyHost_PackageContext = saved;
    if (PyErr_Occurred()) return nullptr;
    PyObject *m = PyDict_GetItemString(modules(), fullname.c_str());
    if (!m) {
        PyErr_SetString(PyExc_SystemError, "dynamic module not initialized properly");
        return nullptr;
    }
    if (PyModule_Check(m) && PyModule_AddStringConstant(m, "__file__", path.c_str()) < 0)
        return nullptr;
    Py_INCREF(m);
    return m;
}

// One module of a dotted name. New reference; NULL with an error when loading failed;
// NULL without one when there is no such module.
PyObject *import_one(const std::string &fullname, const std::string &part, PyObject *parent) {
    PyObject *m = PyDict_GetItemString(modules(), fullname.c_str());
    if (m) {
        if (m == Py_None) return nullptr;
        Py_INCREF(m);
        return m;
    }
    m = _PyHost_LoadDefinedModule(fullname.c_str());
    if (!m && !PyErr_Occurred()) m = load_extension(fullname, part, parent);
    if (m && parent && PyObject_SetAttrString(parent, part.c_str(), m) < 0) Py_CLEAR(m);
    return m;
}

// The package that a relative import is relative to, from the importer's globals:
// "" when there is none.
std::string package_of(PyObject *globals, int level) {
    if (!globals || !PyDict_Check(globals) || level == 0) return "";
    PyObject *name = PyDict_GetItemString(globals, "__name__");
    if (!name || !PyString_Check(name)) return "";
    std::string pkg = PyString_AS_STRING(name);
    if (!PyDict_GetItemString(globals, "__path__")) {
        size_t dot = pkg.rfind('.');
        if (dot == std::string::npos) return "";
        pkg = pkg.substr(0, dot);
    }
    for (int i = 1; i < level; i++) {
        size_t dot = pkg.rfind('.');
        if (dot == std::string::npos) return "";
        pkg = pkg.substr(0, dot);
    }
    // The package must be loaded for a relative import to use it.
    if (!PyDict_GetItemString(modules(), pkg.c_str())) return "";
    return pkg;
}

void no_module(const std::string &rest) {
    PyErr_Format(PyExc_ImportError, "No module named %.200s", rest.c_str());
}

PyObject *with_fromlist(PyObject *head, PyObject *tail, const std::string &prefix,
                        PyObject *fromlist);

PyObject *import_level(const char *name, PyObject *globals, PyObject *fromlist, int level) {
    if (name && !*name && level > 0) {
        // `from . import x`: the empty name is the importer's package itself.
        std::string pkg = package_of(globals, level);
        PyObject *parent = pkg.empty() ? nullptr : PyDict_GetItemString(modules(), pkg.c_str());
        if (!parent) {
            PyErr_SetString(PyExc_ValueError, "Attempted relative import in non-package");
            return nullptr;
        }
        Py_INCREF(parent);
        Py_INCREF(parent);
        return with_fromlist(parent, parent, pkg, fromlist);
    }
    if (!name || !*name) {
        PyErr_SetString(PyExc_ValueError, "Empty module name");
        return nullptr;
    }
    std::string full = name;
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        size_t dot = full.find('.', start);
        parts.push_back(full.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    for (const std::string &p : parts) {
        if (p.empty()) {
            PyErr_SetString(PyExc_ValueError, "Empty module name");
            return nullptr;
        }
    }
    std::string pkg = package_of(globals, level);
    if (level > 0 && pkg.empty()) {
        PyErr_SetString(PyExc_ValueError, "Attempted relative import in non-package");
        return nullptr;
    }
    // The first component: relative to the importer's package first (level -1 falls
    // back to an absolute import), then absolute.
    PyObject *head = nullptr;
    std::string prefix;
    if (!pkg.empty()) {
        PyObject *parent = PyDict_GetItemString(modules(), pkg.c_str());
        prefix = pkg + "." + parts[0];
        head = import_one(prefix, parts[0], parent);
        if (!head && PyErr_Occurred()) return nullptr;
    }
    if (!head && level <= 0) {
        prefix = parts[0];
        head = import_one(prefix, parts[0], nullptr);
        if (!head && PyErr_Occurred()) return nullptr;
    }
    if (!head) {
        no_module(full);
        return nullptr;
    }
    PyObject *tail = head;
    Py_INCREF(tail);
    size_t consumed = parts[0].size() + 1;
    for (size_t i = 1; i < parts.size(); i++) {
        std::string next_name = prefix + "." + parts[i];
        PyObject *next = import_one(next_name, parts[i], tail);
        if (!next) {
            if (!PyErr_Occurred()) no_module(full.substr(consumed));
            Py_DECREF(tail);
            Py_DECREF(head);
            return nullptr;
        }
        Py_DECREF(tail);
        tail = next;
        prefix = next_name;
        consumed += parts[i].size() + 1;
    }
    return with_fromlist(head, tail, prefix, fromlist);
}

// Without a from-list the head (the top-level package) is bound; with one, the tail,
// whose missing names may be submodules to import. Takes both references.
PyObject *with_fromlist(PyObject *head, PyObject *tail, const std::string &prefix,
                        PyObject *fromlist) {
    int wants = fromlist && fromlist != Py_None ? PyObject_IsTrue(fromlist) : 0;
    if (wants < 0) {
        Py_DECREF(tail);
        Py_DECREF(head);
        return nullptr;
    }
    if (!wants) {
        Py_DECREF(tail);
        return head;
    }
    Py_DECREF(head);
    // from tail import a, b: names that are not attributes may be submodules.
    PyObject *seq = PySequence_Tuple(fromlist);
    if (!seq) {
        Py_DECREF(tail);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq); i++) {
        PyObject *item = PyTuple_GET_ITEM(seq, i);
        if (!PyString_Check(item)) {
            PyErr_SetString(PyExc_TypeError, "Item in ``from list'' not a string");
            Py_DECREF(seq);
            Py_DECREF(tail);
            return nullptr;
        }
        std::string sub = PyString_AS_STRING(item);
        if (sub == "*" || PyObject_HasAttrString(tail, sub.c_str())) continue;
        PyObject *m = import_one(prefix + "." + sub, sub, tail);
        if (!m && PyErr_Occurred()) {
            Py_DECREF(seq);
            Py_DECREF(tail);
            return nullptr;
        }
        Py_XDECREF(m);
    }
    Py_DECREF(seq);
    return tail;
}

}  // namespace

namespace pyhost {

void add_extension_dir(const std::string &dir) {
    for (const std::string &d : gExtDirs)
        if (d == dir) return;
    gExtDirs.push_back(dir);
}

}  // namespace pyhost

extern "C" {

PyObject *PyImport_GetModuleDict(void) { return modules(); }

PyObject *PyImport_AddModule(const char *name) {
    PyObject *mods = modules();
    PyObject *m = PyDict_GetItemString(mods, name);
    if (m && PyModule_Check(m)) return m;
    m = PyModule_New(name);
    if (!m) return nullptr;
    if (PyDict_SetItemString(mods, name, m) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    Py_DECREF(m);  // sys.modules holds it
    return m;
}

PyObject *PyImport_ImportModuleLevel(char *name, PyObject *globals, PyObject *, PyObject *fromlist,
                                     int level) {
    return import_level(name, globals, fromlist, level);
}

PyObject *PyImport_Import(PyObject *module_name) {
    // Through the __import__ of the current builtins, as the interpreter does, so that
    // a replaced __import__ sees these imports too.
    PyObject *builtins = PyEval_GetBuiltins();
    PyObject *imp = nullptr;
    if (builtins) {
        if (PyDict_Check(builtins)) {
            imp = PyDict_GetItemString(builtins, "__import__");
            Py_XINCREF(imp);
        } else {
            imp = PyObject_GetAttrString(builtins, "__import__");
            if (!imp) PyErr_Clear();
        }
    }
    // With no frame running (a C function as a thread's body), the interpreter passes
    // a dict holding only '__builtins__', the __builtin__ module.
    PyObject *globals = PyEval_GetGlobals();
    pyhost::Ref no_frame_globals;
    if (!globals) {
        PyObject *bimod = PyDict_GetItemString(modules(), "__builtin__");
        no_frame_globals = pyhost::Ref(bimod ? Py_BuildValue("{sO}", "__builtins__", bimod)
                                             : nullptr);
        if (!no_frame_globals) {
            Py_XDECREF(imp);
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__builtin__ not found");
            return nullptr;
        }
        globals = no_frame_globals.get();
    }
    // A non-empty fromlist makes __import__ return the named module, not its package.
    PyObject *silly = Py_BuildValue("[s]", "__doc__");
    if (!silly) {
        Py_XDECREF(imp);
        return nullptr;
    }
    PyObject *r;
    if (imp) {
        PyObject *args = PyTuple_Pack(4, module_name, globals, globals, silly);
        r = args ? PyObject_Call(imp, args, nullptr) : nullptr;
        Py_XDECREF(args);
        Py_DECREF(imp);
    } else {
        r = PyString_Check(module_name)
                ? import_level(PyString_AS_STRING(module_name), nullptr, silly, 0)
                : nullptr;
        if (!r && !PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "module name must be a string");
    }
    Py_DECREF(silly);
    return r;
}

PyObject *PyImport_ImportModule(const char *name) {
    PyObject *s = PyString_FromString(name);
    if (!s) return nullptr;
    PyObject *r = PyImport_Import(s);
    Py_DECREF(s);
    return r;
}

PyObject *PyImport_ReloadModule(PyObject *m) {
    if (!m || !PyModule_Check(m)) {
        PyErr_SetString(PyExc_TypeError, "reload() argument must be module");
        return nullptr;
    }
    const char *cname = PyModule_GetName(m);
    if (!cname) return nullptr;
    std::string name = cname;
    PyObject *mods = modules();
    if (PyDict_GetItemString(mods, name.c_str()) != m) {
        PyErr_Format(PyExc_ImportError, "reload(): module %.200s not in sys.modules", name.c_str());
        return nullptr;
    }
    PyObject *parent = nullptr;
    std::string part = name;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        std::string pname = name.substr(0, dot);
        parent = PyDict_GetItemString(mods, pname.c_str());
        if (!parent) {
            PyErr_Format(PyExc_ImportError, "reload(): parent %.200s not in sys.modules",
                         pname.c_str());
            return nullptr;
        }
        part = name.substr(dot + 1);
    }
    // The module stays in sys.modules, so the body runs again in the same module object.
    Py_INCREF(m);
    PyObject *newm = _PyHost_LoadDefinedModule(name.c_str());
    if (!newm && !PyErr_Occurred()) newm = load_extension(name, part, parent);
    if (!newm && !PyErr_Occurred()) no_module(name);
    if (newm && newm != m) {
        // A loader that made a new module: keep the old object, with the new contents.
        PyObject *d = PyModule_GetDict(m), *nd = PyModule_GetDict(newm);
        if (d && nd) PyDict_Update(d, nd);
    }
    Py_XDECREF(newm);
    PyDict_SetItemString(mods, name.c_str(), m);
    if (PyErr_Occurred()) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}

}  // extern "C"
