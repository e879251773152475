/* Frame file names: the name a frame's code was given, its absolute name, the
 * file cache and the code-object pathname table. */
#ifndef QUARNEL_FRAMEFILES_H
#define QUARNEL_FRAMEFILES_H

#include "tracer.h"

#include "../paths/copathname.h"
#include "../paths/fileops.h"

#define kPathBufSize 32000

/* Owned; every field is zero until the first init. */
struct PathState {
    FileOpsData *file_ops;        /* cache of file-system answers */
    PyObject *file_attr_name;     /* str "__file__" */
    COPathnameTable co_pathnames; /* code object -> absolute file name */
    /* The code type's own deallocation, while the tracer's wrapper is in
     * place (from the first init for the process's life), else NULL. */
    destructor code_dealloc;
    char rel_path_buf[kPathBufSize];     /* the last relative name of a frame */
    char resolve_path_buf[kPathBufSize]; /* working copy of a name being registered */
};
extern PathState gPath;

/* Takes the "__file__" string and the file cache (both owned; made by init
 * before anything changes, since either can fail); makes the table. */
void path_init(PyObject *file_attr_name, FileOpsData *file_ops);
/* Takes `file_ops` (owned) as the fresh file cache; names of code survive. */
void path_reset(FileOpsData *file_ops);
void path_release(void); /* frees the caches, tables and the string */
/* The name the program gave (in rel_path_buf until the next call). */
const char *path_relative_name(PyObject *globals, PyObject *filename);
/* The frame's absolute file name (owned by a cache or table), never NULL. */
const char *path_full_name(PyFrameObject *frame);
/* Registers and returns the absolute name, or NULL for a pseudo name. */
const char *path_module_name(PyObject *globals, PyObject *filename, PyCodeObject *code);
/* 1 for the names that denote no file ("<string>", "<freeze>", "<lambda>"). */
int path_is_pseudo_name(const char *name);

PyObject *meth_get_frame_file(PyObject *self, PyObject *args);

#endif /* QUARNEL_FRAMEFILES_H */
