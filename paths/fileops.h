/* Cache of file-system answers: absolute names, stat results and recent
 * stat failures, kept from one tracer reset to the next. */
#ifndef QUARNEL_FILEOPS_H
#define QUARNEL_FILEOPS_H

#include <sys/stat.h>
#include <time.h>

#include "../support/cu_hash.h"
#include "../support/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define kNotFoundSeconds 2
#define kCwdBufSize 5120

typedef struct FileOpsData {
    CU_HashTable absname_cache;   /* name as given -> heap absolute name */
    CU_HashTable not_found_marks; /* path -> time of the failed stat, in the value word */
    CU_HashTable stat_cache;      /* path -> heap struct stat */
} FileOpsData;

QUARNEL_EXPORT FileOpsData *create_file_ops_data(void);
QUARNEL_EXPORT void destroy_file_ops_data(FileOpsData *ops);
QUARNEL_EXPORT const char *get_absname(FileOpsData *ops, const char *name);
QUARNEL_EXPORT int samefile(FileOpsData *ops, const char *name1, const char *name2);

/* Internal to the cache; declared here for its tests. */
int get_seconds(void);
void mark_not_found(FileOpsData *ops, const char *path);
int is_not_found(FileOpsData *ops, const char *path);
struct stat *fileops_stat(FileOpsData *ops, const char *path);
char **split_string(const char *str, char sep);
char *join_string(char **array, char sep);
void remove_from_string_array(char **array, int index);
void free_string_array(char **array);

/* Seams for tests: the clock, getcwd and stat the cache uses (NULL restores the C library's). */
typedef time_t (*FileOpsClockFn)(void);
typedef char *(*FileOpsGetcwdFn)(char *buf, size_t size);
typedef int (*FileOpsStatFn)(const char *path, struct stat *st);
void fileops_set_clock(FileOpsClockFn fn);
void fileops_set_getcwd(FileOpsGetcwdFn fn);
void fileops_set_stat(FileOpsStatFn fn);

#ifdef __cplusplus
}
#endif

#endif /* QUARNEL_FILEOPS_H */
