/* Frame file names: from a frame's globals and code object to the absolute name
 * of its source file, registered in the pathname table so that later calls of
 * the same code are answered by one look-up. */
#include "framefiles.h"

#include "breakpoints.h"
#include "lifecycle.h"
#include "modules.h"
#include "../support/cu_alloc.h"

#include <string.h>

/* Code objects are freed through here once the tracer has been initialised:
 * the name of a code object goes with it, so the table never holds the
 * bytecode of code that is gone. Left to the collections, those strings stay
 * alive for a while after the program dropped its code, and the reference
 * totals a program takes (a leak hunt's) move with how far they had got. */
static void forget_code_then_free(PyObject *code)
{
    ForgetCOPathname(&gPath.co_pathnames, (PyCodeObject *)code);
    gPath.code_dealloc(code);
}

void path_init(PyObject *file_attr_name, FileOpsData *file_ops)
{
    gPath.file_attr_name = file_attr_name;
    gPath.file_ops = file_ops;
    InitCOPathnameTable(&gPath.co_pathnames);
    /* Installed once and kept: the table lives as long as the process (a
     * reset keeps it, a later init empties it), and an extension module is
     * never unloaded. */
    if (gPath.code_dealloc == NULL && PyCode_Type.tp_dealloc != forget_code_then_free) {
        gPath.code_dealloc = PyCode_Type.tp_dealloc;
        PyCode_Type.tp_dealloc = forget_code_then_free;
    }
}

/* The names of code objects survive: the files they came from are the same.
 * The dead ones go now, all of them: what a session leaves behind is then the
 * code still alive, not whatever the last slices happened to miss. */
void path_reset(FileOpsData *file_ops)
{
    destroy_file_ops_data(gPath.file_ops);
    gPath.file_ops = file_ops;
    SweepCOPathnameTable(&gPath.co_pathnames);
}

void path_release(void)
{
    if (gPath.file_ops != NULL)
        destroy_file_ops_data(gPath.file_ops);
    gPath.file_ops = NULL;
    ClearCOPathnameTable(&gPath.co_pathnames);
    Py_CLEAR(gPath.file_attr_name);
}

void path_buf_free_block(PathBuf *buf)
{
    CU_Free(buf->name);
    path_buf_init(buf);
}

char *path_buf_set(PathBuf *buf, const char *name, size_t len)
{
    if (len >= buf->capacity) {
        char *block = (char *)CU_Malloc(len + 1);
        if (block == NULL)
            return NULL;
        path_buf_release(buf);
        buf->name = block;
        buf->capacity = len + 1;
    }
    memcpy(buf->name, name, len);
    buf->name[len] = '\0';
    return buf->name;
}

/* The name the program gave: globals' __file__ when it is a plain str, else the
 * code's co_filename when that is, else "<string>"; a compiled-file name cut
 * back to its source name. A name too long to take, or whose copy cannot be
 * made, counts as "<string>". */
const char *path_relative_name(PyObject *globals, PyObject *filename, PathBuf *buf)
{
    const char *name = NULL;
    Py_ssize_t len = 0;

    if (globals != NULL && PyDict_Check(globals) && gPath.file_attr_name != NULL) {
        PyObject *file = PyDict_GetItem(globals, gPath.file_attr_name);
        if (file != NULL && PyString_CheckExact(file)) {
            name = PyString_AS_STRING(file);
            len = PyString_GET_SIZE(file);
        }
    }
    if (name == NULL && filename != NULL && PyString_CheckExact(filename)) {
        name = PyString_AS_STRING(filename);
        len = PyString_GET_SIZE(filename);
    }
    if (name == NULL || len >= kPathBufSize)
        return "<string>";
    len = (Py_ssize_t)strlen(name); /* an embedded NUL ends the name */
    char *copy = path_buf_set(buf, name, (size_t)len);
    if (copy == NULL)
        return "<string>";

    /* only compiled Python files: "time.so" must stay "time.so" */
    if (len >= 4) {
        const char *ext = copy + len - 4;
        if (strcmp(ext, ".pyc") == 0 || strcmp(ext, ".pyo") == 0)
            copy[len - 1] = '\0';
    }
    return copy;
}

int path_is_pseudo_name(const char *name)
{
    return strcmp(name, "<string>") == 0 || strcmp(name, "<freeze>") == 0 ||
           strcmp(name, "<lambda>") == 0;
}

const char *path_full_name(PyFrameObject *frame, PathBuf *buf)
{
    PyCodeObject *code = frame->f_code;
    const char *path = LookupCOPathname(&gPath.co_pathnames, code);
    if (path != NULL)
        return path;

    const char *rel =
        path_relative_name(frame->f_globals, code != NULL ? code->co_filename : NULL, buf);
    const char *abs = gPath.file_ops != NULL ? get_absname(gPath.file_ops, rel) : NULL;
    return abs != NULL ? abs : rel;
}

const char *path_module_name(PyObject *globals, PyObject *filename, PyCodeObject *code)
{
    PathBuf buf;
    path_buf_init(&buf);
    const char *rel = path_relative_name(globals, filename, &buf);
    const char *abs = NULL;
    if (!path_is_pseudo_name(rel) && gPath.file_ops != NULL)
        abs = get_absname(gPath.file_ops, rel);
    path_buf_release(&buf);
    if (abs == NULL)
        return NULL;

    if (code != NULL) {
        /* this code and all compiled inside it now answer with this name */
        RegisterCOPathname(&gPath.co_pathnames, code, abs, 1);
    } else {
        /* functions already known keep their names */
        RegisterMatchingCodeValues(&gPath.co_pathnames, abs, globals, 0);
    }
    /* The file is known from now on: the breakpoints waiting for it are
     * resolved here, once, and no line decision has to try them. */
    if (gBp.resolve_files)
        mod_register_file(abs);
    return abs;
}

PyObject *meth_get_frame_file(PyObject *, PyObject *args)
{
    PyObject *frame;
    if (!PyArg_ParseTuple(args, "O!:get_frame_file", &PyFrame_Type, &frame))
        return NULL;
    if (!life_check_initialised("get_frame_file"))
        return NULL;
    PathBuf buf;
    path_buf_init(&buf);
    PyObject *result = PyString_FromString(path_full_name((PyFrameObject *)frame, &buf));
    path_buf_release(&buf);
    if (result == NULL)
        return qd_out_of_memory();
    return result;
}
