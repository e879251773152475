/* File operations cache: absolute names, stat results and recent stat failures.
 *
 * Everything here runs on the trace path once a name has been seen, so the
 * second question about a name is answered from a hash table without touching
 * the file system. Only the not-found marks expire; everything else lives until
 * the cache is destroyed at the next tracer reset. */
#include "fileops.h"
#include "../support/cu_alloc.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* ---- seams: the clock, getcwd and stat, replaceable by tests */

static time_t default_clock(void)
{
    return time(NULL);
}
static char *default_getcwd(char *buf, size_t size)
{
    return getcwd(buf, size);
}
static int default_stat(const char *path, struct stat *st)
{
    return stat(path, st);
}

static FileOpsClockFn gClockFn = default_clock;
static FileOpsGetcwdFn gGetcwdFn = default_getcwd;
static FileOpsStatFn gStatFn = default_stat;

extern "C" void fileops_set_clock(FileOpsClockFn fn)
{
    gClockFn = fn ? fn : default_clock;
}
extern "C" void fileops_set_getcwd(FileOpsGetcwdFn fn)
{
    gGetcwdFn = fn ? fn : default_getcwd;
}
extern "C" void fileops_set_stat(FileOpsStatFn fn)
{
    gStatFn = fn ? fn : default_stat;
}

/* ---- the record */

extern "C" FileOpsData *create_file_ops_data(void)
{
    FileOpsData *ops = (FileOpsData *)CU_Malloc(sizeof(FileOpsData));
    if (ops == NULL)
        return NULL;
    CU_InitHashTable(&ops->absname_cache, 0);
    CU_InitHashTable(&ops->not_found_marks, 0);
    CU_InitHashTable(&ops->stat_cache, 0);
    return ops;
}

static void free_values(CU_HashTable *table)
{
    CU_HashSearch search;
    for (CU_HashEntry *e = CU_FirstHashEntry(table, &search); e != NULL;
         e = CU_NextHashEntry(&search)) {
        CU_Free(CU_GetHashValue(e));
        CU_SetHashValue(e, NULL);
    }
}

extern "C" void destroy_file_ops_data(FileOpsData *ops)
{
    if (ops == NULL)
        return;
    free_values(&ops->absname_cache);
    free_values(&ops->stat_cache);
    CU_DeleteHashTable(&ops->absname_cache);
    CU_DeleteHashTable(&ops->stat_cache);
    /* the marks keep their time in the value word itself: nothing to free */
    CU_DeleteHashTable(&ops->not_found_marks);
    CU_Free(ops);
}

/* ---- not-found marks */

extern "C" int get_seconds(void)
{
    return (int)gClockFn();
}

/* The marks, for a path whose hash the caller has (CU_StringHash). */
static void mark_not_found_hashed(FileOpsData *ops, const char *path, uint32_t hash)
{
    int is_new;
    CU_HashEntry *e = CU_StringCreateHashed(&ops->not_found_marks, path, hash, &is_new);
    if (e == NULL)
        return; /* no mark: the next query simply calls stat again */
    CU_SetHashValue(e, (intptr_t)get_seconds());
}

static int is_not_found_hashed(FileOpsData *ops, const char *path, uint32_t hash)
{
    CU_HashEntry *e = CU_StringFindHashed(&ops->not_found_marks, path, hash);
    if (e == NULL)
        return 0;
    long marked = (long)(intptr_t)CU_GetHashValue(e);
    long diff = (long)get_seconds() - marked;
    if (diff < 0)
        diff = -diff; /* a clock set back counts like one gone forward */
    if (diff <= kNotFoundSeconds)
        return 1;
    CU_DeleteHashEntry(e);
    return 0;
}

extern "C" void mark_not_found(FileOpsData *ops, const char *path)
{
    mark_not_found_hashed(ops, path, CU_StringHash(path));
}

extern "C" int is_not_found(FileOpsData *ops, const char *path)
{
    return is_not_found_hashed(ops, path, CU_StringHash(path));
}

/* ---- stat */

/* The path is hashed once for the three look-ups a new name may take. */
extern "C" struct stat *fileops_stat(FileOpsData *ops, const char *path)
{
    uint32_t hash = CU_StringHash(path);
    CU_HashEntry *e = CU_StringFindHashed(&ops->stat_cache, path, hash);
    if (e != NULL)
        return (struct stat *)CU_GetHashValue(e);
    if (is_not_found_hashed(ops, path, hash))
        return NULL;

    struct stat *record = (struct stat *)CU_Malloc(sizeof(struct stat));
    if (record == NULL)
        return NULL;
    if (gStatFn(path, record) != 0) {
        CU_Free(record);
        mark_not_found_hashed(ops, path, hash);
        return NULL;
    }
    int is_new;
    e = CU_StringCreateHashed(&ops->stat_cache, path, hash, &is_new);
    if (e == NULL) {
        CU_Free(record);
        return NULL;
    }
    CU_SetHashValue(e, record);
    return record;
}

/* Room for the names of ordinary files with a suffix, on the stack: samefile
 * runs on line events (an unresolved breakpoint on the line), which must not
 * allocate. */
#define kShortNameSize 512

/* name with one character appended: in `local` (kShortNameSize bytes) when it
 * fits, else in a heap copy that the caller frees; NULL when out of memory. */
static char *with_suffix(const char *name, char suffix, char *local)
{
    size_t len = strlen(name);
    char *buf = len + 2 <= kShortNameSize ? local : (char *)CU_Malloc(len + 2);
    if (buf == NULL)
        return NULL;
    memcpy(buf, name, len);
    buf[len] = suffix;
    buf[len + 1] = '\0';
    return buf;
}

/* name2 is name1 itself, or name1's compiled file (name1 + "c" or "o"). */
static int is_same_name_or_compiled(const char *name1, const char *name2)
{
    size_t len1 = strlen(name1);
    if (strncmp(name1, name2, len1) != 0)
        return 0;
    const char *rest = name2 + len1;
    if (rest[0] == '\0')
        return 1;
    return (rest[0] == 'c' || rest[0] == 'o') && rest[1] == '\0';
}

extern "C" int samefile(FileOpsData *ops, const char *name1, const char *name2)
{
    if (is_same_name_or_compiled(name1, name2))
        return 1;

    /* Compare the compiled files when both exist, else the names themselves;
     * never one of each. */
    char local1[kShortNameSize], local2[kShortNameSize];
    char *compiled1 = with_suffix(name1, 'c', local1);
    char *compiled2 = with_suffix(name2, 'c', local2);
    struct stat *st1 = NULL;
    struct stat *st2 = NULL;
    if (compiled1 != NULL && compiled2 != NULL) {
        st1 = fileops_stat(ops, compiled1);
        st2 = fileops_stat(ops, compiled2);
    }
    if (st1 == NULL || st2 == NULL) {
        st1 = fileops_stat(ops, name1);
        st2 = fileops_stat(ops, name2);
    }
    if (compiled1 != local1)
        CU_Free(compiled1);
    if (compiled2 != local2)
        CU_Free(compiled2);
    if (st1 == NULL || st2 == NULL)
        return 0;
    return st1->st_dev == st2->st_dev && st1->st_ino == st2->st_ino;
}

/* ---- string arrays */

#define kStringArrayStep 10

extern "C" void free_string_array(char **array)
{
    if (array == NULL)
        return;
    for (char **p = array; *p != NULL; p++)
        CU_Free(*p);
    CU_Free(array);
}

extern "C" char **split_string(const char *str, char sep)
{
    size_t capacity = kStringArrayStep;
    size_t count = 0;
    char **array = (char **)CU_Malloc(capacity * sizeof(char *));
    if (array == NULL)
        return NULL;
    array[0] = NULL;

    size_t len = strlen(str);
    size_t start = 0;
    for (size_t i = 0; i <= len; i++) {
        if (str[i] != sep && str[i] != '\0')
            continue;
        if (count + 1 >= capacity) { /* keep room for the terminating NULL */
            char **grown =
                (char **)CU_Realloc(array, (capacity + kStringArrayStep) * sizeof(char *));
            if (grown == NULL) {
                free_string_array(array);
                return NULL;
            }
            array = grown;
            capacity += kStringArrayStep;
        }
        size_t n = i - start;
        char *part = (char *)CU_Malloc(n + 1);
        if (part == NULL) {
            free_string_array(array);
            return NULL;
        }
        memcpy(part, str + start, n);
        part[n] = '\0';
        array[count++] = part;
        array[count] = NULL;
        start = i + 1;
    }
    return array;
}

extern "C" char *join_string(char **array, char sep)
{
    size_t total = 1;
    for (char **p = array; *p != NULL; p++)
        total += strlen(*p) + 1;
    char *out = (char *)CU_Malloc(total);
    if (out == NULL)
        return NULL;
    char *w = out;
    for (char **p = array; *p != NULL; p++) {
        if (p != array)
            *w++ = sep;
        size_t n = strlen(*p);
        memcpy(w, *p, n);
        w += n;
    }
    *w = '\0';
    return out;
}

extern "C" void remove_from_string_array(char **array, int index)
{
    CU_Free(array[index]);
    int i = index;
    do {
        array[i] = array[i + 1];
    } while (array[i++] != NULL);
}

/* ---- absolute names */

/* cwd + "/" + name with ".", empty and ".." components worked out; NULL when
 * memory runs out. A ".." above the root keeps the root. */
static char *join_and_normalise(const char *cwd, const char *name)
{
    size_t cwd_len = strlen(cwd);
    size_t name_len = strlen(name);
    char *joined = (char *)CU_Malloc(cwd_len + 1 + name_len + 1);
    if (joined == NULL)
        return NULL;
    memcpy(joined, cwd, cwd_len);
    size_t pos = cwd_len;
    if (cwd_len > 0 && cwd[cwd_len - 1] != '/')
        joined[pos++] = '/';
    memcpy(joined + pos, name, name_len + 1);

    char **parts = split_string(joined, '/');
    CU_Free(joined);
    if (parts == NULL)
        return NULL;

    /* component 0 is empty exactly when the directory was absolute: the root */
    int rooted = parts[0][0] == '\0';
    int i = 0;
    while (parts[i] != NULL) {
        if (strcmp(parts[i], ".") == 0) {
            remove_from_string_array(parts, i);
        } else if (parts[i][0] == '\0' && i > 0) {
            remove_from_string_array(parts, i);
        } else if (strcmp(parts[i], "..") == 0) {
            if (i > 0 && !(i == 1 && rooted)) {
                i--;
                remove_from_string_array(parts, i);
            }
            remove_from_string_array(parts, i);
        } else {
            i++;
        }
    }
    char *result;
    if (rooted && parts[1] == NULL) {
        result = CU_Strdup("/"); /* only the root is left: joining it alone gives "" */
    } else {
        result = join_string(parts, '/');
    }
    free_string_array(parts);
    return result;
}

extern "C" const char *get_absname(FileOpsData *ops, const char *name)
{
    uint32_t hash = CU_StringHash(name);
    CU_HashEntry *e = CU_StringFindHashed(&ops->absname_cache, name, hash);
    if (e != NULL)
        return (const char *)CU_GetHashValue(e);

    char *result;
    if (name[0] == '/') {
        result = CU_Strdup(name);
    } else {
        char *cwd = (char *)CU_Malloc(kCwdBufSize + 1);
        if (cwd == NULL)
            return NULL;
        cwd[kCwdBufSize] = '\0';
        if (gGetcwdFn(cwd, kCwdBufSize) == NULL) {
            result = CU_Strdup(name); /* no directory to join with: the name as given */
        } else {
            result = join_and_normalise(cwd, name);
        }
        CU_Free(cwd);
    }
    if (result == NULL)
        return NULL;

    int is_new;
    e = CU_StringCreateHashed(&ops->absname_cache, name, hash, &is_new);
    if (e == NULL) {
        CU_Free(result);
        return NULL;
    }
    if (!is_new)
        CU_Free(CU_GetHashValue(e));
    CU_SetHashValue(e, result);
    return result;
}
