/* Frame file names: the name a frame's code was given, its absolute name, the
 * file cache and the code-object pathname table. */
#ifndef QUARNEL_FRAMEFILES_H
#define QUARNEL_FRAMEFILES_H

#include "tracer.h"

#include "../paths/copathname.h"
#include "../paths/fileops.h"

/* Names of up to kPathBufSize - 1 bytes are taken; a longer one counts as
 * no name ("<string>") and is never registered. */
#define kPathBufSize 32000

/* A caller-owned buffer for one file name: short names (most) in place,
 * longer ones in a heap block that path_buf_release frees. */
enum { kPathBufInline = 256 };
struct PathBuf {
    char *name; /* inline_name, or an owned block */
    size_t capacity;
    char inline_name[kPathBufInline];
};
static inline void path_buf_init(PathBuf *buf)
{
    buf->name = buf->inline_name;
    buf->capacity = kPathBufInline;
    buf->inline_name[0] = '\0';
}
/* Frees the heap block and leaves buf as path_buf_init made it. */
void path_buf_free_block(PathBuf *buf);
/* Inline: on a breakpoint's line there is a buffer to release, and it is
 * almost never on the heap. */
static inline void path_buf_release(PathBuf *buf)
{
    if (buf->name != buf->inline_name)
        path_buf_free_block(buf);
}
/* The first len bytes of name and a NUL, in buf: buf->name, or NULL when the
 * room for them cannot be had (buf is then as it was). */
char *path_buf_set(PathBuf *buf, const char *name, size_t len);

/* Owned; every field is zero until the first init. */
struct PathState {
    FileOpsData *file_ops;        /* cache of file-system answers */
    PyObject *file_attr_name;     /* str "__file__" */
    COPathnameTable co_pathnames; /* code object -> absolute file name */
    /* The code type's own deallocation, while the tracer's wrapper is in
     * place (from the first init for the process's life), else NULL. */
    destructor code_dealloc;
};
extern PathState gPath;

/* Takes the "__file__" string and the file cache (both owned; made by init
 * before anything changes, since either can fail); makes the table. */
void path_init(PyObject *file_attr_name, FileOpsData *file_ops);
/* Takes `file_ops` (owned) as the fresh file cache; names of code survive. */
void path_reset(FileOpsData *file_ops);
void path_release(void); /* frees the caches, tables and the string */
/* The name the program gave, in buf (or a static "<string>"). */
const char *path_relative_name(PyObject *globals, PyObject *filename, PathBuf *buf);
/* The frame's absolute file name, never NULL: owned by the pathname table or
 * the file cache, or, when neither can give it, the relative name in buf. */
const char *path_full_name(PyFrameObject *frame, PathBuf *buf);
/* Registers and returns the absolute name, or NULL for a pseudo name. */
const char *path_module_name(PyObject *globals, PyObject *filename, PyCodeObject *code);
/* 1 for the names that denote no file ("<string>", "<freeze>", "<lambda>"). */
int path_is_pseudo_name(const char *name);

PyObject *meth_get_frame_file(PyObject *self, PyObject *args);

#endif /* QUARNEL_FRAMEFILES_H */
