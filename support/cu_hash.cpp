/* Chained hash table used for every keyed collection of the tracer.
 *
 * Plain C-style code: the module is built without exceptions and RTTI and must
 * depend on nothing but the C library and the interpreter's API. */
#include "cu_hash.h"
#include "cu_alloc.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Multiplier of the fixed-length index: 2^64 divided by the golden ratio. The
 * top bits of key * this constant depend on every bit of the key, and keys in
 * an arithmetic progression (consecutive line numbers, heap addresses a fixed
 * stride apart) fall into evenly spread buckets. */
#define CU_ARRAY_MULTIPLIER 0x9E3779B97F4A7C15ull

extern "C" {

/* h * 9 + c over the characters, each taken as a signed byte: this is the index
 * every existing table was filled with, so bytes >= 0x80 must count negative.
 * Unsigned arithmetic keeps the wrap-around defined. */
uint32_t CU_StringHash(const char *key)
{
    uint32_t h = 0;
    const signed char *p = (const signed char *)key;
    for (; *p != 0; p++)
        h = h + (h << 3) + (uint32_t)(int32_t)*p;
    return h;
}

uint32_t CU_HashString(const CU_HashTable *table, const char *key)
{
    return CU_StringHash(key) & (uint32_t)table->mask;
}

/* The key's bits as one number: 4- and 8-byte keys (line numbers, object
 * addresses) are read whole, in machine order; other lengths are folded byte by
 * byte (FNV-1a), so that every byte still counts. */
static inline uint64_t cu_array_bits(const void *key, int32_t len)
{
    if (len == 4) {
        uint32_t v;
        memcpy(&v, key, 4);
        return v;
    }
    if (len == 8) {
        uint64_t v;
        memcpy(&v, key, 8);
        return v;
    }
    const unsigned char *p = (const unsigned char *)key;
    uint64_t h = 14695981039346656037ull;
    for (int32_t i = 0; i < len; i++)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

/* The table has 2^(30 - shift) buckets; the index is that many top bits of the
 * product, the best mixed ones. */
static inline uint32_t cu_array_index(const CU_HashTable *table, const void *key)
{
    uint64_t product = cu_array_bits(key, table->key_type) * CU_ARRAY_MULTIPLIER;
    return (uint32_t)(product >> (table->shift + 34)) & (uint32_t)table->mask;
}

/* Keys of 4 and 8 bytes (line numbers, addresses) compare as one number. */
static inline int cu_array_equal(const void *a, const void *b, size_t len)
{
    if (len == 8) {
        uint64_t x, y;
        memcpy(&x, a, 8);
        memcpy(&y, b, 8);
        return x == y;
    }
    if (len == 4) {
        uint32_t x, y;
        memcpy(&x, a, 4);
        memcpy(&y, b, 4);
        return x == y;
    }
    return memcmp(a, b, len) == 0;
}

static uint32_t cu_entry_index(const CU_HashTable *table, const CU_HashEntry *entry)
{
    if (table->key_type == 0)
        return entry->hash & (uint32_t)table->mask;
    return cu_array_index(table, entry->key);
}

/* Grows the bucket array fourfold and rechains every entry. On allocation failure
 * the table keeps its present size and goes on working. */
void CU_RebuildTable(CU_HashTable *table)
{
    if (table->shift < 2)
        return; /* the index has no bits left to give */
    uint32_t old_count = table->bucket_count;
    CU_HashEntry **old_buckets = table->buckets;
    uint32_t new_count = old_count * 4;
    CU_HashEntry **new_buckets =
        (CU_HashEntry **)CU_Malloc((size_t)new_count * sizeof(CU_HashEntry *));
    if (new_buckets == NULL)
        return;
    for (uint32_t i = 0; i < new_count; i++)
        new_buckets[i] = NULL;

    table->buckets = new_buckets;
    table->bucket_count = new_count;
    table->grow_limit *= 4;
    table->shift -= 2;
    table->mask = table->mask * 4 + 3;

    for (uint32_t i = 0; i < old_count; i++) {
        CU_HashEntry *entry;
        while ((entry = old_buckets[i]) != NULL) {
            old_buckets[i] = entry->next;
            CU_HashEntry **slot = &new_buckets[cu_entry_index(table, entry)];
            entry->bucket = slot;
            entry->next = *slot;
            *slot = entry;
        }
    }
    if (old_buckets != table->small_buckets)
        CU_Free(old_buckets);
}

/* Links a new entry at the head of `slot` and grows the table when it is full.
 * The caller has already searched the chain. */
static CU_HashEntry *cu_add_entry(CU_HashTable *table, CU_HashEntry **slot, const void *key,
                                  size_t key_len, uint32_t hash, int *is_new)
{
    *is_new = 1;
    CU_HashEntry *entry = (CU_HashEntry *)CU_Malloc(offsetof(CU_HashEntry, key) + key_len);
    if (entry == NULL)
        return NULL;
    entry->table = table;
    entry->bucket = slot;
    entry->next = *slot;
    entry->value = NULL;
    entry->hash = hash;
    memcpy(entry->key, key, key_len);
    *slot = entry;
    table->entry_count++;
    if (table->entry_count >= table->grow_limit)
        CU_RebuildTable(table);
    return entry;
}

void CU_InitHashTable(CU_HashTable *table, int key_type)
{
    table->buckets = table->small_buckets;
    for (int i = 0; i < CU_SMALL_BUCKETS; i++)
        table->small_buckets[i] = NULL;
    table->bucket_count = CU_SMALL_BUCKETS;
    table->entry_count = 0;
    table->grow_limit = 3 * CU_SMALL_BUCKETS;
    table->shift = 28;
    table->mask = CU_SMALL_BUCKETS - 1;
    table->key_type = key_type;
    if (key_type == 0) {
        table->find = CU_StringFind;
        table->create = CU_StringCreate;
    } else {
        table->find = CU_ArrayFind;
        table->create = CU_ArrayCreate;
    }
}

CU_HashEntry *CU_StringFindHashed(CU_HashTable *table, const char *key, uint32_t hash)
{
    /* Not a string table, or one deleted: nothing is found. */
    if (table->find != CU_StringFind)
        return NULL;
    CU_HashEntry *entry = table->buckets[hash & (uint32_t)table->mask];
    for (; entry != NULL; entry = entry->next) {
        if (entry->hash == hash && strcmp(entry->key, key) == 0)
            return entry;
    }
    return NULL;
}

CU_HashEntry *CU_StringCreateHashed(CU_HashTable *table, const char *key, uint32_t hash,
                                    int *is_new)
{
    if (table->create != CU_StringCreate)
        return NULL;
    CU_HashEntry **slot = &table->buckets[hash & (uint32_t)table->mask];
    for (CU_HashEntry *entry = *slot; entry != NULL; entry = entry->next) {
        if (entry->hash == hash && strcmp(entry->key, key) == 0) {
            *is_new = 0;
            return entry;
        }
    }
    return cu_add_entry(table, slot, key, strlen(key) + 1, hash, is_new);
}

CU_HashEntry *CU_StringFind(CU_HashTable *table, const void *key)
{
    const char *s = (const char *)key;
    return CU_StringFindHashed(table, s, CU_StringHash(s));
}

CU_HashEntry *CU_StringCreate(CU_HashTable *table, const void *key, int *is_new)
{
    const char *s = (const char *)key;
    return CU_StringCreateHashed(table, s, CU_StringHash(s), is_new);
}

CU_HashEntry *CU_ArrayFind(CU_HashTable *table, const void *key)
{
    size_t len = (size_t)table->key_type;
    CU_HashEntry *entry = table->buckets[cu_array_index(table, key)];
    for (; entry != NULL; entry = entry->next) {
        if (cu_array_equal(entry->key, key, len))
            return entry;
    }
    return NULL;
}

CU_HashEntry *CU_ArrayCreate(CU_HashTable *table, const void *key, int *is_new)
{
    size_t len = (size_t)table->key_type;
    CU_HashEntry **slot = &table->buckets[cu_array_index(table, key)];
    for (CU_HashEntry *entry = *slot; entry != NULL; entry = entry->next) {
        if (cu_array_equal(entry->key, key, len)) {
            *is_new = 0;
            return entry;
        }
    }
    return cu_add_entry(table, slot, key, len, 0, is_new);
}

/* A deleted table answers every look-up with nothing until it is initialised
 * again; is_new is deliberately left alone. */
CU_HashEntry *CU_BogusFind(CU_HashTable *table, const void *key)
{
    (void)table;
    (void)key;
    return NULL;
}

CU_HashEntry *CU_BogusCreate(CU_HashTable *table, const void *key, int *is_new)
{
    (void)table;
    (void)key;
    (void)is_new;
    return NULL;
}

void CU_DeleteHashEntry(CU_HashEntry *entry)
{
    CU_HashEntry **slot = entry->bucket;
    if (*slot == entry) {
        *slot = entry->next;
    } else {
        CU_HashEntry *prev = *slot;
        while (prev->next != entry)
            prev = prev->next;
        prev->next = entry->next;
    }
    entry->table->entry_count--;
    CU_Free(entry);
}

void CU_DeallocHashEntry(CU_HashEntry *entry)
{
    if (entry->value != NULL)
        CU_Free(entry->value);
    CU_DeleteHashEntry(entry);
}

static void cu_free_table(CU_HashTable *table, int free_values)
{
    for (uint32_t i = 0; i < table->bucket_count; i++) {
        CU_HashEntry *entry = table->buckets[i];
        while (entry != NULL) {
            CU_HashEntry *next = entry->next;
            if (free_values && entry->value != NULL)
                CU_Free(entry->value);
            CU_Free(entry);
            entry = next;
        }
    }
    if (table->buckets != table->small_buckets)
        CU_Free(table->buckets);
    table->find = CU_BogusFind;
    table->create = CU_BogusCreate;
}

void CU_DeleteHashTable(CU_HashTable *table)
{
    cu_free_table(table, 0);
}

void CU_DeallocHashTable(CU_HashTable *table)
{
    cu_free_table(table, 1);
}

CU_HashEntry *CU_FirstHashEntry(CU_HashTable *table, CU_HashSearch *search)
{
    search->table = table;
    search->bucket_index = 0;
    search->next_entry = NULL;
    return CU_NextHashEntry(search);
}

/* The walk steps past the entry before handing it out, so the caller may delete
 * exactly that entry and go on walking. */
CU_HashEntry *CU_NextHashEntry(CU_HashSearch *search)
{
    CU_HashTable *table = search->table;
    while (search->next_entry == NULL) {
        if (search->bucket_index >= table->bucket_count)
            return NULL;
        search->next_entry = table->buckets[search->bucket_index];
        search->bucket_index++;
    }
    CU_HashEntry *entry = search->next_entry;
    search->next_entry = entry->next;
    return entry;
}

#define CU_STATS_SIZE 900
#define CU_STATS_LENGTHS 10

/* Appends to a fixed buffer; once it is full the rest is dropped, never written
 * past the end. */
static void cu_append(char *buf, size_t *used, const char *format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 3, 4)))
#endif
    ;

static void cu_append(char *buf, size_t *used, const char *format, ...)
{
    if (*used >= CU_STATS_SIZE - 1)
        return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf + *used, CU_STATS_SIZE - *used, format, args);
    va_end(args);
    if (n < 0)
        return;
    *used += (size_t)n;
    if (*used > CU_STATS_SIZE - 1)
        *used = CU_STATS_SIZE - 1;
}

char *CU_HashStats(CU_HashTable *table)
{
    int counts[CU_STATS_LENGTHS + 1];
    for (int i = 0; i <= CU_STATS_LENGTHS; i++)
        counts[i] = 0;

    /* An empty table yields 0/0 per bucket: the average is then not a number,
     * which is what the text reports. */
    double average = 0.0;
    for (uint32_t i = 0; i < table->bucket_count; i++) {
        uint32_t n = 0;
        for (CU_HashEntry *entry = table->buckets[i]; entry != NULL; entry = entry->next)
            n++;
        counts[n < CU_STATS_LENGTHS ? n : CU_STATS_LENGTHS]++;
        average += ((double)n + 1.0) * ((double)n / (double)table->entry_count) / 2.0;
    }

    char *buf = (char *)CU_Malloc(CU_STATS_SIZE);
    if (buf == NULL)
        return NULL;
    buf[0] = '\0';
    size_t used = 0;
    cu_append(buf, &used, "%d entries in table, %d buckets\n", (int)table->entry_count,
              (int)table->bucket_count);
    for (int i = 0; i < CU_STATS_LENGTHS; i++)
        cu_append(buf, &used, "number of buckets with %d entries: %d\n", i, counts[i]);
    cu_append(buf, &used, "number of buckets with %d or more entries: %d\n", CU_STATS_LENGTHS,
              counts[CU_STATS_LENGTHS]);
    cu_append(buf, &used, "average search distance for entry: %.1f", average);
    return buf;
}

} /* extern "C" */
