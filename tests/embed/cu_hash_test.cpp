// The chained hash table: indexing, growth, deletion, walks and statistics; its
// blocks are counted by the harness (the table is built on its allocation functions).
#include "embed.h"

#include "support/cu_alloc.h"
#include "support/cu_hash.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The indices the table must use, computed here in 64-bit arithmetic so that a
// slip in the table's own 32-bit code does not cancel out.
uint32_t expected_string_hash(const std::string &key) {
    uint64_t h = 0;
    for (char c : key) {
        int64_t signed_c = static_cast<signed char>(c);
        h = (h * 9 + static_cast<uint64_t>(signed_c)) & 0xffffffffu;
    }
    return static_cast<uint32_t>(h);
}

// The fixed-length index: the key as a number (4 and 8 bytes read as the
// machine's integers, assembled here byte by byte for a little-endian machine;
// other lengths folded with FNV-1a), times 2^64 / golden ratio, of which the top
// 30 - shift bits are the bucket. The product is taken in 128 bits and cut.
uint64_t expected_key_bits(const void *key, int len) {
    const unsigned char *p = static_cast<const unsigned char *>(key);
    if (len == 4 || len == 8) {
        uint64_t v = 0;
        for (int i = len - 1; i >= 0; i--) v = (v << 8) | p[i];
        return v;
    }
    uint64_t h = 14695981039346656037ull;
    for (int i = 0; i < len; i++) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

uint32_t expected_array_index(const void *key, int len, int shift, int mask) {
    unsigned __int128 wide = static_cast<unsigned __int128>(expected_key_bits(key, len)) * 0x9E3779B97F4A7C15ull;
    uint64_t product = static_cast<uint64_t>(wide);
    int bits = 30 - shift;
    return static_cast<uint32_t>(product >> (64 - bits)) & static_cast<uint32_t>(mask);
}

uint32_t expected_index(const CU_HashTable &t, const CU_HashEntry *e) {
    if (t.key_type == 0) return expected_string_hash(e->key) & static_cast<uint32_t>(t.mask);
    return expected_array_index(e->key, t.key_type, t.shift, t.mask);
}

// Every entry sits in the chain its key indexes, points back at that slot and at
// its table, and the chains hold entry_count entries.
void expect_consistent(const CU_HashTable &t) {
    EXPECT_EQ(t.bucket_count, static_cast<uint32_t>(t.mask) + 1);
    EXPECT_EQ(t.bucket_count, 1u << (30 - t.shift));
    EXPECT_EQ(t.grow_limit, 3 * t.bucket_count);
    uint32_t total = 0;
    for (uint32_t i = 0; i < t.bucket_count; i++) {
        for (CU_HashEntry *e = t.buckets[i]; e; e = e->next) {
            total++;
            EXPECT_EQ(&t.buckets[i], e->bucket);
            EXPECT_EQ(&t, e->table);
            EXPECT_EQ(i, expected_index(t, e));
        }
    }
    EXPECT_EQ(t.entry_count, total);
}

// A 4-byte key from its bytes in memory order.
struct Key4 {
    unsigned char b[4];
};

Key4 int_key(int32_t v) {
    Key4 k;
    std::memcpy(k.b, &v, 4);
    return k;
}

// The first n line numbers from 1 up whose keys index `bucket` of a fresh
// table (4 buckets), to build chains of chosen lengths.
std::vector<Key4> keys_in_bucket(int n, uint32_t bucket) {
    std::vector<Key4> keys;
    for (int32_t line = 1; (int)keys.size() < n; line++) {
        Key4 k = int_key(line);
        if (expected_array_index(k.b, 4, 28, 3) == bucket) keys.push_back(k);
    }
    return keys;
}

CU_HashEntry *create(CU_HashTable &t, const void *key, int *is_new = nullptr) {
    int dummy;
    return t.create(&t, key, is_new ? is_new : &dummy);
}

class HashTest : public embed::CheckedTest {
protected:
    void TearDown() override {
        for (CU_HashTable *t : live_) CU_DeleteHashTable(t);
        embed::CheckedTest::TearDown();
    }
    // A table that the fixture deletes after the test.
    CU_HashTable &table(int key_type) {
        tables_.push_back(new CU_HashTable);
        CU_InitHashTable(tables_.back(), key_type);
        live_.insert(tables_.back());
        return *tables_.back();
    }
    void deleted(CU_HashTable &t) { live_.erase(&t); }
    ~HashTest() override {
        for (CU_HashTable *t : tables_) delete t;
    }

private:
    std::vector<CU_HashTable *> tables_;
    std::set<CU_HashTable *> live_;
};

TEST_F(HashTest, FreshTableUsesTheBuiltInBuckets) {
    for (int key_type : {0, 4, 7}) {
        CU_HashTable &t = table(key_type);
        EXPECT_EQ(t.small_buckets, t.buckets);
        EXPECT_EQ(4u, t.bucket_count);
        EXPECT_EQ(0u, t.entry_count);
        EXPECT_EQ(12u, t.grow_limit);
        EXPECT_EQ(28, t.shift);
        EXPECT_EQ(3, t.mask);
        EXPECT_EQ(key_type, t.key_type);
        EXPECT_EQ(key_type == 0 ? &CU_StringFind : &CU_ArrayFind, t.find);
        EXPECT_EQ(key_type == 0 ? &CU_StringCreate : &CU_ArrayCreate, t.create);
        for (CU_HashEntry *b : t.small_buckets) EXPECT_EQ(nullptr, b);
    }
}

// Growth happens on the creation that reaches grow_limit, by a factor of four, and
// keeps every entry at its address.
TEST_F(HashTest, GrowsFourfoldAtThreeEntriesPerBucket) {
    struct Step {
        uint32_t entries, buckets, grow_limit;
        int shift, mask;
    };
    const Step steps[] = {
        {11, 4, 12, 28, 3},     {12, 16, 48, 26, 15},    {47, 16, 48, 26, 15},
        {48, 64, 192, 24, 63},  {191, 64, 192, 24, 63},  {192, 256, 768, 22, 255},
    };
    for (int key_type : {0, 4}) {
        SCOPED_TRACE(key_type);
        CU_HashTable &t = table(key_type);
        std::vector<std::pair<std::string, CU_HashEntry *>> made;
        auto key_of = [&](int i) {
            return key_type == 0 ? "/src/file" + std::to_string(i) + ".py"
                                 : std::string(reinterpret_cast<const char *>(int_key(i * 37).b), 4);
        };
        int next = 0;
        for (const Step &s : steps) {
            while (static_cast<uint32_t>(next) < s.entries) {
                std::string k = key_of(next++);
                int is_new = -1;
                CU_HashEntry *e = create(t, k.data(), &is_new);
                ASSERT_NE(nullptr, e);
                EXPECT_EQ(1, is_new);
                EXPECT_EQ(nullptr, e->value);
                CU_SetHashValue(e, e);  // remember the address in the value
                made.emplace_back(k, e);
            }
            EXPECT_EQ(s.entries, t.entry_count);
            EXPECT_EQ(s.buckets, t.bucket_count);
            EXPECT_EQ(s.grow_limit, t.grow_limit);
            EXPECT_EQ(s.shift, t.shift);
            EXPECT_EQ(s.mask, t.mask);
            EXPECT_EQ(s.buckets == 4, t.buckets == t.small_buckets);
            for (auto &m : made) {
                CU_HashEntry *found = t.find(&t, m.first.data());
                EXPECT_EQ(m.second, found);
                if (found) {
                    EXPECT_EQ(static_cast<void *>(m.second), found->value);
                }
            }
            expect_consistent(t);
        }
    }
}

TEST_F(HashTest, CreatingAnExistingKeyReturnsTheEntry) {
    CU_HashTable &strings = table(0);
    CU_HashTable &ints = table(4);
    Key4 k = int_key(42);
    for (CU_HashTable *t : {&strings, &ints}) {
        const void *key = t->key_type == 0 ? static_cast<const void *>("key") : &k;
        CU_HashEntry *first = create(*t, key);
        ASSERT_NE(nullptr, first);
        int marker;
        CU_SetHashValue(first, &marker);
        int is_new = -1;
        CU_HashEntry *again = create(*t, key, &is_new);
        EXPECT_EQ(first, again);
        EXPECT_EQ(0, is_new);
        EXPECT_EQ(1u, t->entry_count);
        EXPECT_EQ(static_cast<void *>(&marker), first->value);
    }
}

// Keys are copied: the caller's buffer can be reused at once.
TEST_F(HashTest, KeysAreCopied) {
    CU_HashTable &t = table(0);
    char buf[16];
    std::strcpy(buf, "alpha");
    CU_HashEntry *e = create(t, buf);
    std::strcpy(buf, "beta");
    EXPECT_STREQ("alpha", e->key);
    EXPECT_EQ(e, t.find(&t, "alpha"));
    EXPECT_EQ(nullptr, t.find(&t, "beta"));

    CU_HashTable &ints = table(4);
    Key4 k = int_key(7);
    CU_HashEntry *ie = create(ints, &k);
    k = int_key(8);
    EXPECT_EQ(0, std::memcmp(int_key(7).b, ie->key, 4));
    EXPECT_EQ(ie, ints.find(&ints, int_key(7).b));
    EXPECT_EQ(nullptr, ints.find(&ints, &k));
}

// Bytes of 0x80 and above count as negative numbers in both indices.
TEST_F(HashTest, HighBytesCountAsNegative) {
    // The string hash itself, seen through an all-ones mask.
    CU_HashTable wide;
    CU_InitHashTable(&wide, 0);
    wide.mask = -1;
    const char *strings[] = {"\x80", "a\xff", "\xfe\xfd\xfc", "plain", "/\xc3\xa9t\xc3\xa9.py", ""};
    for (const char *s : strings) {
        SCOPED_TRACE(s);
        EXPECT_EQ(expected_string_hash(s), CU_HashString(&wide, s));
    }
    EXPECT_EQ(0xffffff80u, CU_HashString(&wide, "\x80"));
    EXPECT_EQ(97u * 9 - 1, CU_HashString(&wide, "a\xff"));

    // High bytes in fixed-length keys are bytes like any other.
    CU_HashTable &ints = table(4);
    const Key4 high[] = {{{0x80, 0, 0, 0}}, {{0xff, 0, 0, 0}}, {{0, 0, 0x81, 0x02}}, {{0xff, 0xff, 0xff, 0xff}}};
    for (const Key4 &k : high) {
        CU_HashEntry *e = create(ints, &k);
        ASSERT_NE(nullptr, e);
        uint32_t want = expected_array_index(k.b, 4, 28, 3);
        EXPECT_EQ(&ints.buckets[want], e->bucket);
    }

    // And string entries in a table big enough for the sign to show in the index.
    CU_HashTable &strs = table(0);
    // (signed and unsigned sums differ by multiples of 256, so it takes 1024 buckets).
    for (int i = 0; strs.bucket_count < 1024; i++) create(strs, ("k" + std::to_string(i)).c_str());
    for (const char *s : strings) {
        CU_HashEntry *e = create(strs, s);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(&strs.buckets[expected_string_hash(s) & 1023u], e->bucket);
    }
    EXPECT_NE(expected_string_hash("a\xff") & 1023u, (97u * 9 + 255) & 1023u);
    expect_consistent(strs);
}

// Keys that share a bucket are told apart by the full comparison.
TEST_F(HashTest, KeysSharingABucketStayDistinct) {
    CU_HashTable &t = table(4);
    std::vector<Key4> two = keys_in_bucket(2, expected_array_index(int_key(1).b, 4, 28, 3));
    const Key4 a = two[0], b = two[1];
    CU_HashEntry *ea = create(t, &a);
    int is_new = -1;
    CU_HashEntry *eb = create(t, &b, &is_new);
    ASSERT_NE(nullptr, ea);
    ASSERT_NE(nullptr, eb);
    EXPECT_EQ(1, is_new);
    EXPECT_NE(ea, eb);
    EXPECT_EQ(ea->bucket, eb->bucket);
    EXPECT_EQ(eb, *eb->bucket);  // the newer entry heads the chain
    EXPECT_EQ(ea, eb->next);
    EXPECT_EQ(2u, t.entry_count);
    EXPECT_EQ(ea, t.find(&t, &a));
    EXPECT_EQ(eb, t.find(&t, &b));
    // The permutations of line 1's bytes (line 256, 65536, 2^24) are other keys.
    EXPECT_EQ(ea, t.find(&t, int_key(1).b));
    for (int32_t other : {256, 65536, 1 << 24}) EXPECT_EQ(nullptr, t.find(&t, int_key(other).b));
}

// Every byte of a fixed-length key reaches its index: keys that differ in one
// byte only, at any position, do not all share one bucket (an index that read
// only some of the bytes would put each such family into a single chain).
TEST_F(HashTest, EveryByteOfAFixedLengthKeyReachesTheIndex) {
    for (int len : {4, 8, 6}) {
        for (int pos = 0; pos < len; pos++) {
            SCOPED_TRACE(len * 100 + pos);
            CU_HashTable &t = table(len);
            std::set<CU_HashEntry **> buckets;
            for (int v = 0; v < 8; v++) {
                unsigned char key[8] = {0, 0, 0, 0, 0, 0, 0, 0};
                key[pos] = static_cast<unsigned char>(v << 5);
                CU_HashEntry *e = create(t, key);
                ASSERT_NE(nullptr, e);
                buckets.insert(e->bucket);
            }
            EXPECT_GT(buckets.size(), 1u);
            expect_consistent(t);
        }
    }
}

// The table's look-ups stay one short chain at any size for the keys it is
// used with: consecutive line numbers, and object addresses a fixed stride
// apart (the pathname table's keys), fill the buckets at least as evenly as
// keys spread at random would.
TEST_F(HashTest, ArithmeticProgressionsSpreadOverTheBuckets) {
    struct Case {
        const char *name;
        int len;
        uint64_t start, stride;
    } const cases[] = {
        {"line numbers", 4, 1, 1},
        {"line numbers by tens", 4, 10, 10},
        {"addresses 16 apart", 8, 0x7f3a12345670ull, 16},
        {"addresses 48 apart", 8, 0x55d0c0ffee00ull, 48},
        {"addresses 64 apart", 8, 0x7f3a00000000ull, 64},
        {"addresses a page apart", 8, 0x7f3a00000000ull, 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CU_HashTable &t = table(c.len);
        for (uint64_t i = 0; i < 5000; i++) {
            uint64_t v = c.start + i * c.stride;
            unsigned char key[8];
            std::memcpy(key, &v, 8);  // little-endian: the low bytes first
            ASSERT_NE(nullptr, create(t, key));
        }
        ASSERT_EQ(4096u, t.bucket_count);
        uint32_t longest = 0;
        for (uint32_t i = 0; i < t.bucket_count; i++) {
            uint32_t n = 0;
            for (CU_HashEntry *e = t.buckets[i]; e; e = e->next) n++;
            longest = n > longest ? n : longest;
        }
        // Keys spread at random would make chains of about 6 here; the byte
        // sum index made chains of hundreds for the addresses.
        EXPECT_LE(longest, 8u) << longest;
        expect_consistent(t);
    }
}

TEST_F(HashTest, StringKeysMatchExactly) {
    CU_HashTable &t = table(0);
    CU_HashEntry *empty = create(t, "");
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(t.small_buckets, empty->bucket);  // the empty string hashes to 0
    EXPECT_EQ(empty, t.find(&t, ""));
    EXPECT_EQ(nullptr, t.find(&t, "a"));
    CU_DeleteHashEntry(empty);

    // Appending a character that is 0 mod 4 ('d') keeps the bucket, so each pair
    // shares a chain and only the full comparison can tell its keys apart.
    const char *pairs[][2] = {{"", "d"}, {"ab", "abd"}, {"/src/x.py", "/src/x.pyd"}};
    for (auto &pair : pairs) {
        for (int first = 0; first < 2; first++) {
            const char *present = pair[first], *absent = pair[1 - first];
            SCOPED_TRACE(std::string(present) + "|" + absent);
            ASSERT_EQ(expected_string_hash(present) & 3u, expected_string_hash(absent) & 3u);
            CU_HashEntry *e = create(t, present);
            ASSERT_NE(nullptr, e);
            EXPECT_EQ(e, t.find(&t, present));
            EXPECT_EQ(nullptr, t.find(&t, absent));
            int is_new = -1;
            CU_HashEntry *other = create(t, absent, &is_new);
            EXPECT_EQ(1, is_new);
            EXPECT_NE(e, other);
            EXPECT_EQ(e, t.find(&t, present));
            EXPECT_EQ(other, t.find(&t, absent));
            EXPECT_EQ(2u, t.entry_count);
            CU_DeleteHashEntry(e);
            CU_DeleteHashEntry(other);
        }
    }
}

// Fixed-length keys longer than 4 bytes compare every byte, NULs included.
TEST_F(HashTest, FixedLengthKeysCompareAllBytes) {
    CU_HashTable &t = table(8);
    // k1 and k2 differ where one has a NUL and the other not, and share a bucket.
    const unsigned char k1[8] = {1, 2, 3, 0, 0, 0, 0, 9};
    unsigned char k2[8] = {1, 2, 3, 0, 0, 0, 1, 0};
    while (expected_array_index(k2, 8, 28, 3) != expected_array_index(k1, 8, 28, 3)) k2[6]++;
    CU_HashEntry *e1 = create(t, k1);
    CU_HashEntry *e2 = create(t, k2);
    EXPECT_NE(e1, e2);
    EXPECT_EQ(e1->bucket, e2->bucket);
    EXPECT_EQ(e1, t.find(&t, k1));
    EXPECT_EQ(e2, t.find(&t, k2));
    EXPECT_EQ(0, std::memcmp(k2, e2->key, 8));
}

TEST_F(HashTest, DeletingEntriesAnywhereInAChain) {
    // Four keys of one bucket; delete at head, middle and tail.
    const std::vector<Key4> keys = keys_in_bucket(4, 0);
    for (int victim = 0; victim < 4; victim++) {
        SCOPED_TRACE(victim);
        CU_HashTable &t = table(4);
        CU_HashEntry *e[4];
        for (int i = 0; i < 4; i++) e[i] = create(t, &keys[i]);
        int marker;
        CU_SetHashValue(e[victim], &marker);  // Delete leaves the value alone
        CU_DeleteHashEntry(e[victim]);
        EXPECT_EQ(3u, t.entry_count);
        for (int i = 0; i < 4; i++) EXPECT_EQ(i == victim ? nullptr : e[i], t.find(&t, &keys[i]));
        expect_consistent(t);
        int is_new = -1;
        CU_HashEntry *back = create(t, &keys[victim], &is_new);
        EXPECT_EQ(1, is_new);
        EXPECT_EQ(back, t.find(&t, &keys[victim]));
        EXPECT_EQ(4u, t.entry_count);
    }
}

TEST_F(HashTest, DeletedEntriesDoNotShrinkTheTable) {
    CU_HashTable &t = table(4);
    std::vector<CU_HashEntry *> entries;
    for (int i = 0; i < 20; i++) entries.push_back(create(t, int_key(i).b));
    ASSERT_EQ(16u, t.bucket_count);
    for (CU_HashEntry *e : entries) CU_DeleteHashEntry(e);
    EXPECT_EQ(0u, t.entry_count);
    EXPECT_EQ(16u, t.bucket_count);
    for (uint32_t i = 0; i < t.bucket_count; i++) EXPECT_EQ(nullptr, t.buckets[i]);
    EXPECT_NE(nullptr, create(t, int_key(3).b));
    expect_consistent(t);
}

TEST_F(HashTest, WalkVisitsEveryEntryOnce) {
    for (uint32_t n : {0u, 1u, 3u, 11u, 12u, 100u}) {
        SCOPED_TRACE(n);
        CU_HashTable &t = table(0);
        for (uint32_t i = 0; i < n; i++) create(t, ("name" + std::to_string(i)).c_str());
        std::multiset<std::string> seen;
        CU_HashSearch s;
        for (CU_HashEntry *e = CU_FirstHashEntry(&t, &s); e; e = CU_NextHashEntry(&s)) seen.insert(e->key);
        EXPECT_EQ(n, seen.size());
        EXPECT_EQ(n, std::set<std::string>(seen.begin(), seen.end()).size());
        EXPECT_EQ(nullptr, CU_NextHashEntry(&s));  // stays at the end
    }
}

// Deleting the entry just handed out is allowed; the rest are still visited once.
TEST_F(HashTest, WalkToleratesDeletingTheHandedOutEntry) {
    struct Case {
        int entries;
        int delete_every;  // delete each k-th entry handed out (1: all)
    };
    for (Case c : {Case{30, 1}, Case{30, 2}, Case{30, 3}, Case{5, 1}, Case{200, 2}}) {
        SCOPED_TRACE(c.entries * 100 + c.delete_every);
        CU_HashTable &t = table(4);
        std::set<CU_HashEntry *> all;
        for (int i = 0; i < c.entries; i++) all.insert(create(t, int_key(i * 1000).b));
        ASSERT_EQ(static_cast<size_t>(c.entries), all.size());

        std::multiset<CU_HashEntry *> visited;
        std::set<CU_HashEntry *> kept;
        CU_HashSearch s;
        int k = 0;
        for (CU_HashEntry *e = CU_FirstHashEntry(&t, &s); e; e = CU_NextHashEntry(&s)) {
            visited.insert(e);
            if (++k % c.delete_every == 0)
                CU_DeleteHashEntry(e);
            else
                kept.insert(e);
        }
        EXPECT_EQ(all.size(), visited.size());
        EXPECT_EQ(all, std::set<CU_HashEntry *>(visited.begin(), visited.end()));
        EXPECT_EQ(kept.size(), t.entry_count);

        std::set<CU_HashEntry *> second;
        for (CU_HashEntry *e = CU_FirstHashEntry(&t, &s); e; e = CU_NextHashEntry(&s)) second.insert(e);
        EXPECT_EQ(kept, second);
        expect_consistent(t);
    }
}

TEST_F(HashTest, DeletedTableAnswersNothingUntilReinitialised) {
    for (int key_type : {0, 4}) {
        for (int n : {0, 5, 50}) {  // built-in buckets and a grown array
            SCOPED_TRACE(key_type * 1000 + n);
            CU_HashTable &t = table(key_type);
            Key4 k = int_key(3);
            const void *key = key_type == 0 ? static_cast<const void *>("x3") : &k;
            for (int i = 0; i < n; i++) {
                Key4 ki = int_key(i);
                std::string si = "x" + std::to_string(i);
                create(t, key_type == 0 ? static_cast<const void *>(si.c_str()) : &ki);
            }
            CU_DeleteHashTable(&t);
            deleted(t);
            EXPECT_EQ(&CU_BogusFind, t.find);
            EXPECT_EQ(&CU_BogusCreate, t.create);
            EXPECT_EQ(nullptr, t.find(&t, key));
            int is_new = 7;
            EXPECT_EQ(nullptr, t.create(&t, key, &is_new));
            EXPECT_EQ(7, is_new);

            CU_InitHashTable(&t, key_type);
            EXPECT_EQ(0u, t.entry_count);
            EXPECT_EQ(4u, t.bucket_count);
            EXPECT_EQ(t.small_buckets, t.buckets);
            EXPECT_EQ(nullptr, t.find(&t, key));
            CU_HashEntry *e = t.create(&t, key, &is_new);
            ASSERT_NE(nullptr, e);
            EXPECT_EQ(1, is_new);
            EXPECT_EQ(e, t.find(&t, key));
            CU_DeleteHashTable(&t);
        }
    }
}

// Dealloc frees the values (checked by the sanitizer build); Delete leaves them.
TEST_F(HashTest, DeallocFreesValuesDeleteLeavesThem) {
    CU_HashTable &t = table(0);
    CU_HashEntry *with = create(t, "with");
    CU_HashEntry *without = create(t, "without");
    CU_SetHashValue(with, strdup("owned"));
    CU_DeallocHashEntry(with);
    CU_DeallocHashEntry(without);  // a null value is fine
    EXPECT_EQ(0u, t.entry_count);

    for (int i = 0; i < 40; i++) {
        CU_HashEntry *e = create(t, ("v" + std::to_string(i)).c_str());
        if (i % 3) CU_SetHashValue(e, malloc(16 + i));
    }
    CU_DeallocHashTable(&t);
    deleted(t);
    EXPECT_EQ(nullptr, t.find(&t, "v1"));

    CU_InitHashTable(&t, 0);
    char *value = strdup("kept");
    CU_SetHashValue(create(t, "a"), value);
    CU_SetHashValue(create(t, "b"), value);
    CU_DeleteHashEntry(t.find(&t, "a"));
    CU_DeleteHashTable(&t);
    EXPECT_STREQ("kept", value);
    free(value);
}

std::string nan_text() {
    volatile double zero = 0.0;
    double average = 0.0;
    for (int i = 0; i < 4; i++) average += (zero + 1.0) * (zero / zero) / 2.0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", average);
    return buf;
}

std::string stats_text(uint32_t entries, uint32_t buckets, const std::map<int, int> &lengths,
                       const std::string &average) {
    std::string s = std::to_string(entries) + " entries in table, " + std::to_string(buckets) + " buckets\n";
    for (int i = 0; i < 10; i++) {
        auto it = lengths.find(i);
        s += "number of buckets with " + std::to_string(i) + " entries: " +
             std::to_string(it == lengths.end() ? 0 : it->second) + "\n";
    }
    auto it = lengths.find(10);
    s += "number of buckets with 10 or more entries: " + std::to_string(it == lengths.end() ? 0 : it->second) +
         "\n";
    return s + "average search distance for entry: " + average;
}

std::string take(char *text) {
    std::string s = text ? text : "<null>";
    CU_Free(text);
    return s;
}

TEST_F(HashTest, StatsOfAnEmptyTable) {
    CU_HashTable &t = table(4);
    EXPECT_EQ("0 entries in table, 4 buckets\n"
              "number of buckets with 0 entries: 4\n"
              "number of buckets with 1 entries: 0\n"
              "number of buckets with 2 entries: 0\n"
              "number of buckets with 3 entries: 0\n"
              "number of buckets with 4 entries: 0\n"
              "number of buckets with 5 entries: 0\n"
              "number of buckets with 6 entries: 0\n"
              "number of buckets with 7 entries: 0\n"
              "number of buckets with 8 entries: 0\n"
              "number of buckets with 9 entries: 0\n"
              "number of buckets with 10 or more entries: 0\n"
              "average search distance for entry: " +
                  nan_text(),
              take(CU_HashStats(&t)));
}

TEST_F(HashTest, StatsOfASmallTable) {
    CU_HashTable &t = table(4);
    // Two entries in bucket 0, one in bucket 3.
    std::vector<Key4> keys = keys_in_bucket(2, 0);
    keys.push_back(keys_in_bucket(1, 3)[0]);
    for (const Key4 &k : keys) create(t, &k);
    // (2+1)*(2/3)/2 + (1+1)*(1/3)/2 = 1.33
    EXPECT_EQ(stats_text(3, 4, {{0, 2}, {1, 1}, {2, 1}}, "1.3"), take(CU_HashStats(&t)));
}

TEST_F(HashTest, StatsCountLongChains) {
    CU_HashTable &t = table(4);
    // Eleven keys share bucket 0; the table stays at 4 buckets.
    for (const Key4 &k : keys_in_bucket(11, 0)) create(t, &k);
    ASSERT_EQ(11u, t.entry_count);
    ASSERT_EQ(4u, t.bucket_count);
    // 11 * 12 / 2 / 11 = 6.0
    EXPECT_EQ(stats_text(11, 4, {{0, 3}, {10, 1}}, "6.0"), take(CU_HashStats(&t)));

    CU_HashTable &big = table(4);
    for (int i = 0; i < 100000; i++) create(big, int_key(i).b);
    std::string text = take(CU_HashStats(&big));
    EXPECT_EQ(0u, text.find("100000 entries in table, 65536 buckets\n"));
    EXPECT_NE(std::string::npos, text.find("\naverage search distance for entry: "));
    EXPECT_LT(text.size(), 900u);
}

}  // namespace
