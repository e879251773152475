/* The module's heap blocks: every record and string of its own is allocated,
 * grown and released through these five, so that a test build can count the
 * blocks and make any single allocation fail. A build that defines
 * QUARNEL_ALLOC_SEAM links the five from the test build instead. */
#ifndef QUARNEL_CU_ALLOC_H
#define QUARNEL_CU_ALLOC_H

#include <stdlib.h>
#include <string.h>

#ifdef QUARNEL_ALLOC_SEAM

#ifdef __cplusplus
extern "C" {
#endif
void *CU_Malloc(size_t size);
void *CU_Realloc(void *block, size_t size);
char *CU_Strdup(const char *text);
char *CU_Strndup(const char *text, size_t size);
void CU_Free(void *block);
#ifdef __cplusplus
}
#endif

#else

static inline void *CU_Malloc(size_t size)
{
    return malloc(size);
}
static inline void *CU_Realloc(void *block, size_t size)
{
    return realloc(block, size);
}
static inline char *CU_Strdup(const char *text)
{
    return strdup(text);
}
static inline char *CU_Strndup(const char *text, size_t size)
{
    return strndup(text, size);
}
static inline void CU_Free(void *block)
{
    free(block);
}

#endif

#endif /* QUARNEL_CU_ALLOC_H */
