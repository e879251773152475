/* Chained hash table with string keys or fixed-length byte keys.
 *
 * A table record is embedded by value in its owner and starts with four built-in
 * buckets, so a small table needs no allocation besides its entries. Entries never
 * move, so a pointer to an entry stays valid until the entry is deleted. */
#ifndef QUARNEL_CU_HASH_H
#define QUARNEL_CU_HASH_H

#include <stdint.h>
#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CU_HashEntry CU_HashEntry;
typedef struct CU_HashTable CU_HashTable;

#define CU_SMALL_BUCKETS 4

struct CU_HashTable {
    CU_HashEntry **buckets;
    CU_HashEntry *small_buckets[CU_SMALL_BUCKETS];
    uint32_t bucket_count;
    uint32_t entry_count;
    uint32_t grow_limit;
    int32_t shift;
    int32_t mask;
    int32_t key_type; /* 0: NUL-terminated strings; n > 0: n-byte keys */
    CU_HashEntry *(*find)(CU_HashTable *table, const void *key);
    CU_HashEntry *(*create)(CU_HashTable *table, const void *key, int *is_new);
};

struct CU_HashEntry {
    CU_HashEntry *next;
    CU_HashTable *table;
    CU_HashEntry **bucket;
    void *value;
    /* String keys: the key's whole hash (CU_StringHash), compared before the
     * bytes and used again when the table grows; 0 for fixed-length keys. */
    uint32_t hash;
    char key[1]; /* the key's bytes follow the header */
};

typedef struct CU_HashSearch {
    CU_HashTable *table;
    uint32_t bucket_index;
    CU_HashEntry *next_entry;
} CU_HashSearch;

QUARNEL_EXPORT void CU_InitHashTable(CU_HashTable *table, int key_type);
QUARNEL_EXPORT void CU_DeleteHashEntry(CU_HashEntry *entry);
QUARNEL_EXPORT void CU_DeallocHashEntry(CU_HashEntry *entry);
QUARNEL_EXPORT void CU_DeleteHashTable(CU_HashTable *table);
QUARNEL_EXPORT void CU_DeallocHashTable(CU_HashTable *table);
QUARNEL_EXPORT CU_HashEntry *CU_FirstHashEntry(CU_HashTable *table, CU_HashSearch *search);
QUARNEL_EXPORT CU_HashEntry *CU_NextHashEntry(CU_HashSearch *search);
QUARNEL_EXPORT char *CU_HashStats(CU_HashTable *table);

/* The operations behind `find` and `create`. */
CU_HashEntry *CU_StringFind(CU_HashTable *table, const void *key);
CU_HashEntry *CU_StringCreate(CU_HashTable *table, const void *key, int *is_new);
CU_HashEntry *CU_ArrayFind(CU_HashTable *table, const void *key);
CU_HashEntry *CU_ArrayCreate(CU_HashTable *table, const void *key, int *is_new);
CU_HashEntry *CU_BogusFind(CU_HashTable *table, const void *key);
CU_HashEntry *CU_BogusCreate(CU_HashTable *table, const void *key, int *is_new);

/* String tables, for a caller that keeps a key's hash with the key: the
 * whole hash of a string (the same for every table), and find and create
 * given it, which hash nothing. */
uint32_t CU_StringHash(const char *key);
CU_HashEntry *CU_StringFindHashed(CU_HashTable *table, const char *key, uint32_t hash);
CU_HashEntry *CU_StringCreateHashed(CU_HashTable *table, const char *key, uint32_t hash,
                                    int *is_new);

/* Internal to the table: the string index under the present mask, and the
 * fourfold growth run by create. */
uint32_t CU_HashString(const CU_HashTable *table, const char *key);
void CU_RebuildTable(CU_HashTable *table);

#define CU_GetHashValue(entry) ((entry)->value)
#define CU_SetHashValue(entry, v) ((entry)->value = (void *)(v))
#define CU_GetHashKey(entry) ((const void *)(entry)->key)

#ifdef __cplusplus
}
#endif

#endif /* QUARNEL_CU_HASH_H */
