/* Module tracking: the import hook and callback, the scans of loaded
 * modules, the new-imports list, and the module files (registration and the
 * look-ups by name and by file identity that breakpoints ask). */
#ifndef QUARNEL_MODULES_H
#define QUARNEL_MODULES_H

#include "tracer.h"

#include "../support/cu_hash.h"

#include <stdint.h>

/* A file's identity, as stat gives it. */
struct FileId {
    uint64_t dev;
    uint64_t ino;
};

/* Owned references and blocks; every field is zero until the first init. */
struct ModState {
    int use_import_hook;      /* init puts import_hook in place of __import__ */
    PyObject *hook;           /* import_hook once installed as __import__, else NULL */
    PyObject *default_import; /* the __import__ the hook forwards to */
    PyObject *import_cb;      /* callable(module), or None */
    PyObject *import_cb_args; /* 1-tuple reused for import_cb calls */
    int in_import_cb;         /* import_cb runs: no stepping stop is taken meanwhile */
    PyObject *new_imports;    /* list of module files loaded since last asked */
    /* The module table: registered name -> owned copy; other names of a
     * registered file -> owned copy of its registered name (string keys). */
    CU_HashTable table;
    /* Counts the emptyings of the module table. A registration (or an alias)
     * only gives an answer to a path that had none, and what is remembered
     * from the table is remembered for registered paths only, so it is not
     * counted. */
    uint32_t changes;
    /* File identity -> registered name (borrowed from the table, which is
     * emptied together with this); the first registered name of a file is
     * kept. Registered names wait in ids_pending (an owned array of borrowed
     * names) until a look-up needs the index: most registrations (every
     * file whose code runs) are never asked for under another name, and need
     * no stat. */
    CU_HashTable ids;
    int ids_ready;
    const char **ids_pending;
    size_t ids_pending_count;
    size_t ids_pending_capacity;
};
extern ModState gMod;

/* Holds the import callback and the import function to forward to (either
 * may be the one already held); takes the new-imports list and the import
 * callback's 1-tuple (owned). The hook is installed separately. */
void mod_init(PyObject *import_cb, PyObject *default_import, PyObject *new_imports,
              PyObject *import_cb_args);
/* Forgets the registered modules; takes `new_imports` (owned, made by reset
 * before anything changes) as the new new-imports list. */
void mod_reset(PyObject *new_imports);
void mod_release(void); /* frees the table, the list and the hook fields */
/* Installs the hook when use_import_hook is set (AssertionError when it
 * would forward to itself). */
void mod_install_import_hook(void);
/* 1 for module-level code: co_name "<module>" (what the 2.5 compiler names
 * it) or "?" (older compilers), else 0. */
int mod_is_module_code(PyCodeObject *code);
/* Registers every loaded module and the main script; never leaves an
 * exception pending. */
void mod_initial_scan(void);
/* Appends the registered path of module-level code to new_imports; nothing
 * for other code or code without a file. */
void mod_detect_reloads(PyCodeObject *code);
void mod_clear_loaded(void);

/* The identity of the file a path names (through the file cache): 1, or 0
 * when it cannot be had. */
int mod_file_id(const char *path, FileId *id);
/* The registered module name for a path, or NULL: the path itself, its source
 * name for a compiled name, or a registered file of the same identity that
 * samefile confirms (an alias is then made for the path). */
const char *mod_find(const char *path);
/* mod_find for a caller that keeps a copy of the answer: *made_alias says
 * whether the look-up made an alias for path, which mod_drop_alias takes
 * back when the copy cannot be made (the table is then as it was). */
const char *mod_find_for_keeping(const char *path, int *made_alias);
void mod_drop_alias(const char *path);
/* Registers a module file (a compiled name under its source name) unless it
 * is known, and resolves the breakpoints waiting for it. */
void mod_register_file(const char *path);
/* Registers the module's string __file__, when it has one. */
void mod_register_module(PyObject *module);

PyObject *meth_import_hook(PyObject *self, PyObject *args);
PyObject *meth_set_import_cb(PyObject *self, PyObject *args);
PyObject *meth_connect_module_scan(PyObject *self, PyObject *args);
PyObject *meth_get_new_imports(PyObject *self, PyObject *args);
PyObject *meth_register_module(PyObject *self, PyObject *args);

#endif /* QUARNEL_MODULES_H */
