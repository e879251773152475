// Fuzzer for the file-name helpers and the hash table under them.
//
// The first input byte picks a target; the rest drives it:
//  - the hash table: random create / find / delete / walk-with-delete / clear /
//    stats sequences on string-keyed and fixed-length-keyed tables, checked
//    after every step against a std::map model and the table's own invariants;
//  - the string arrays: split, join, remove against a std::vector model;
//  - get_absname and samefile over a fake current directory and a fake file
//    system (the getcwd and stat seams), against a small reference written here,
//    with every existing path stat'ed at most once.
// Every heap block an input makes must be released by its end.
#include "fuzz/alloc_seam.h"
#include "fuzz/fuzz_input.h"
#include "paths/fileops.h"
#include "support/cu_alloc.h"
#include "support/cu_hash.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using fuzzinput::Input;

namespace {

// ---- the hash table

std::string key_bytes(const CU_HashTable &t, const CU_HashEntry *e) {
    // Fixed-length keys may contain zero bytes, since table_key and the bulk creates both produce
    // them, so the length comes from key_type and not from a terminator.
    if (t.key_type == 0) return std::string(e->key);
    return std::string(e->key, (size_t)t.key_type);
}

// The pointer reaches into k's own buffer, so k has to be a named string that stays alive and
// unchanged until the table call returns.
const void *key_ptr(const CU_HashTable &t, const std::string &k) {
    (void)t;
    return k.c_str();  // string keys: NUL-terminated; fixed keys: exactly key_type bytes
}

// Compares the table with the model in both directions: each chained entry must be in the model
// under its own key, and the final count shows that no model entry is missing from the chains. The
// model holds raw entry pointers, so an entry must keep its address while the table grows around
// it.
void check_table(const CU_HashTable &t, const std::map<std::string, CU_HashEntry *> &model) {
    CHECK(t.entry_count == model.size());
    CHECK(t.bucket_count == (uint32_t)t.mask + 1);
    // Ties shift to the size: 4 buckets go with shift 28, since 1 << (30 - 28) is 4, and 16
    // buckets go with shift 26.
    CHECK(t.bucket_count == (1u << (30 - t.shift)));
    CHECK(t.grow_limit == 3 * t.bucket_count);
    // The bound is strict: with 4 buckets the limit is 12, so a finished step may leave 11 entries
    // at that size but not 12.
    CHECK(t.entry_count < t.grow_limit);
    // The array inside the table struct is in use exactly while there are 4 buckets; any other
    // size must have its buckets elsewhere.
    CHECK((t.buckets == t.small_buckets) == (t.bucket_count == 4));
    size_t seen = 0;
    for (uint32_t i = 0; i < t.bucket_count; i++) {
        for (CU_HashEntry *e = t.buckets[i]; e != NULL; e = e->next) {
            CHECK(e->bucket == &t.buckets[i]);
            CHECK(e->table == &t);
            auto it = model.find(key_bytes(t, e));
            CHECK(it != model.end() && it->second == e);
            // Both create cases store the entry's own address as its value, so a value lost or
            // swapped shows up here.
            CHECK(e->value == (void *)e);
            seen++;
        }
    }
    CHECK(seen == model.size());
}

std::string table_key(Input &in, int key_type) {
    if (key_type == 0) return in.word("ab/\x80\xff", 5);
    std::string k;
    // The mask keeps bits 7, 1 and 0, so a byte takes one of eight values, zero included: 0xF6
    // becomes 0x82. Short keys therefore repeat often enough for find and delete to hit existing
    // entries.
    for (int i = 0; i < key_type; i++) k += (char)(in.byte() & 0x83);  // few distinct byte sums
    return k;
}

void fuzz_hash(Input &in) {
    const int key_types[] = {0, 4, 8};
    int key_type = key_types[in.byte() % 3];
    CU_HashTable t;
    CU_InitHashTable(&t, key_type);
    std::map<std::string, CU_HashEntry *> model;

    while (!in.empty()) {
        switch (in.byte() % 8) {
        case 0:
        case 1: {  // create
            std::string k = table_key(in, key_type);
            // Neither 0 nor 1, so a create that leaves the flag unwritten fails the checks in both
            // branches below.
            int is_new = -1;
            CU_HashEntry *e = t.create(&t, key_ptr(t, k), &is_new);
            CHECK(e != NULL);
            auto it = model.find(k);
            if (it == model.end()) {
                CHECK(is_new == 1);
                CHECK(e->value == NULL);
                CU_SetHashValue(e, e);
                model[k] = e;
            } else {
                CHECK(is_new == 0);
                CHECK(it->second == e);
            }
            break;
        }
        case 2: {  // many creates at once, to reach the larger sizes
            // Gives 1 to 1021 keys. Holding 1021 entries below 3 * bucket_count takes more than
            // 340 buckets, so the table has to grow well past its first 4.
            int n = 1 + in.byte() * 4;
            uint8_t seed = in.byte();
            for (int i = 0; i < n; i++) {
                std::string k;
                if (key_type == 0) {
                    k = "bulk" + std::to_string(seed) + "/" + std::to_string(i);
                } else {
                    k.assign((size_t)key_type, '\0');
                    // The multiplier is odd, so different values of i give different 32-bit values
                    // for one seed. The copy below fills 4 bytes, which needs a key_type of at
                    // least 4; with 8-byte keys the other half stays zero.
                    uint32_t v = (uint32_t)i * 2654435761u + seed;
                    memcpy(&k[0], &v, 4);
                }
                int is_new = -1;
                CU_HashEntry *e = t.create(&t, key_ptr(t, k), &is_new);
                CHECK(e != NULL);
                // A seed that comes up again repeats its keys, so finding an existing entry is
                // normal here; the model already has it and needs no change.
                if (is_new) {
                    CU_SetHashValue(e, e);
                    model[k] = e;
                }
            }
            break;
        }
        case 3: {  // find
            std::string k = table_key(in, key_type);
            CU_HashEntry *e = t.find(&t, key_ptr(t, k));
            auto it = model.find(k);
            CHECK(e == (it == model.end() ? NULL : it->second));
            break;
        }
        case 4: {  // delete one entry
            std::string k = table_key(in, key_type);
            auto it = model.find(k);
            if (it != model.end()) {
                CU_DeleteHashEntry(it->second);
                model.erase(it);
            }
            break;
        }
        case 5: {  // walk, deleting the handed-out entry when the input says so
            // Bit i % 8 decides the fate of the i-th entry handed out: 0x05 deletes entries 0, 2,
            // 8, 10 and so on, 0xFF empties the table and 0 only walks it.
            uint8_t pattern = in.byte();
            std::set<CU_HashEntry *> visited;
            CU_HashSearch search;
            int i = 0;
            // Taken before the walk because the model shrinks along with the table; the walk must
            // still hand out each entry present at its start exactly once.
            size_t before = model.size();
            for (CU_HashEntry *e = CU_FirstHashEntry(&t, &search); e != NULL; e = CU_NextHashEntry(&search), i++) {
                CHECK(visited.insert(e).second);
                // The key is copied out while the entry still exists. After the deletion below,
                // CU_NextHashEntry has to carry on without reading the entry it last returned.
                std::string k = key_bytes(t, e);
                CHECK(model.count(k) == 1 && model[k] == e);
                if (pattern & (1u << (i % 8))) {
                    model.erase(k);
                    CU_DeleteHashEntry(e);
                }
            }
            CHECK(visited.size() == before);
            break;
        }
        case 6: {  // clear: delete, answer nothing, initialise again
            CU_DeleteHashTable(&t);
            std::string k = table_key(in, key_type);
            CHECK(t.find(&t, key_ptr(t, k)) == NULL);
            // An arbitrary marker: create on a deleted table must return NULL and also leave the
            // flag alone.
            int is_new = 7;
            CHECK(t.create(&t, key_ptr(t, k), &is_new) == NULL);
            CHECK(is_new == 7);
            // Needed before the next step, because a deleted table refuses creates. The key type
            // stays the same, so the keys built later still fit.
            CU_InitHashTable(&t, key_type);
            model.clear();
            break;
        }
        case 7: {  // statistics
            char *stats = CU_HashStats(&t);
            CHECK(stats != NULL);
            unsigned entries = 0, buckets = 0;
            CHECK(sscanf(stats, "%u entries in table, %u buckets", &entries, &buckets) == 2);
            CHECK(entries == t.entry_count && buckets == t.bucket_count);
            unsigned total = 0;
            const char *line = stats;
            // Reads eleven lines, one for each chain length from 0 to 9 and a last one for 10 or
            // more. Each bucket belongs to exactly one line, so the counts must add up to
            // bucket_count.
            for (int len = 0; len <= 10; len++) {
                line = strchr(line, '\n');
                CHECK(line != NULL);
                line++;
                unsigned got_len = 0, count = 0;
                const char *form = len < 10 ? "number of buckets with %u entries: %u"
                                            : "number of buckets with %u or more entries: %u";
                CHECK(sscanf(line, form, &got_len, &count) == 2);
                CHECK(got_len == (unsigned)len);
                total += count;
            }
            CHECK(total == t.bucket_count);
            // After the loop, line points at the "10 or more" line, so this also requires the
            // average to come after the whole list of lengths.
            CHECK(strstr(line, "\naverage search distance for entry: ") != NULL);
            CHECK(strlen(stats) < 900);
            CU_Free(stats);
            break;
        }
        }
        check_table(t, model);
    }
    CU_DeleteHashTable(&t);
}

// ---- string arrays

std::vector<std::string> split_model(const std::string &s, char sep) {
    // Starting with one empty part makes n separators yield n + 1 parts: "a//a" split at '/' gives
    // "a", "" and "a", and an empty string gives a single empty part.
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == sep) {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

// Relies on the NULL pointer that ends the array. The strings are copied, so the result does not
// change when the array does.
std::vector<std::string> to_vector(char **array) {
    std::vector<std::string> out;
    for (char **p = array; *p != NULL; p++) out.push_back(*p);
    return out;
}

void fuzz_strings(Input &in) {
    while (!in.empty()) {
        // All three separators also occur in the word's alphabet, so leading, trailing and doubled
        // separators come up.
        char sep = "/,a"[in.byte() % 3];
        std::string s = in.word("/,a.", 64);
        char **parts = split_string(s.c_str(), sep);
        CHECK(parts != NULL);
        std::vector<std::string> model = split_model(s, sep);
        CHECK(to_vector(parts) == model);
        char *joined = join_string(parts, sep);
        CHECK(joined != NULL && s == joined);
        CU_Free(joined);
        int removals = in.byte() % 4;
        // The emptiness test also keeps the modulo below from dividing by zero.
        for (int r = 0; r < removals && !model.empty(); r++) {
            size_t i = in.byte() % model.size();
            remove_from_string_array(parts, (int)i);
            model.erase(model.begin() + (long)i);
            CHECK(to_vector(parts) == model);
        }
        std::string model_joined;
        // The separator goes before each part but the first. With all parts removed the expected
        // result is an empty string, and join_string must still return a block rather than NULL.
        for (size_t i = 0; i < model.size(); i++) model_joined += (i ? std::string(1, sep) : "") + model[i];
        joined = join_string(parts, sep);
        CHECK(joined != NULL && model_joined == joined);
        CU_Free(joined);
        free_string_array(parts);
    }
}

// ---- absolute names and samefile over a fake directory and file system

std::string gCwd;
bool gCwdFails = false;
// Follows getcwd's contract: size includes the terminator, so an 8-character path needs 9 bytes,
// and a path that does not fit gives NULL.
char *fake_getcwd(char *buf, size_t size) {
    if (gCwdFails || gCwd.size() + 1 > size) return NULL;
    memcpy(buf, gCwd.c_str(), gCwd.size() + 1);
    return buf;
}

std::map<std::string, ino_t> gFiles;  // path -> inode
std::map<std::string, int> gStatCalls;
int fake_stat(const char *path, struct stat *st) {
    // Counted before the lookup, so a path that does not exist is held to a single stat call as
    // well.
    gStatCalls[path]++;
    auto it = gFiles.find(path);
    if (it == gFiles.end()) return -1;
    memset(st, 0, sizeof *st);
    // The device is the same for each file, so only the inode decides whether two paths are the
    // same file.
    st->st_dev = 1;
    st->st_ino = it->second;
    return 0;
}

time_t gNow = 1000000;
time_t fake_clock() { return gNow; }

// The expected answer for the current directory as it stands at the call. With "/a" as directory,
// "../p/./c" splits into "", "a", "..", "p", "." and "c" and comes out as "/p/c".
std::string absname_model(const std::string &name) {
    // An absolute name comes back untouched, dots included: "/a/../p" is not shortened.
    if (!name.empty() && name[0] == '/') return name;
    // The same size test as in fake_getcwd. Without a usable directory the name is returned as
    // given, also without normalising.
    if (gCwdFails || gCwd.size() + 1 > kCwdBufSize) return name;
    std::string joined = gCwd;
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += name;
    std::vector<std::string> parts = split_model(joined, '/');
    std::vector<std::string> out;
    out.push_back(parts[0]);  // the root: the fake directory is absolute
    for (size_t i = 1; i < parts.size(); i++) {
        const std::string &c = parts[i];
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            // The root part stays, so ".." at the root has no effect.
            if (out.size() > 1) out.pop_back();
            continue;
        }
        out.push_back(c);
    }
    // With only the empty root part left, the loop below would build an empty string.
    if (out.size() == 1) return "/";
    std::string r;
    for (size_t i = 0; i < out.size(); i++) r += (i ? "/" : "") + out[i];
    return r;
}

int samefile_model(const std::string &a, const std::string &b) {
    // The test works in one direction only: a.py followed by a.pyc matches by name alone, while
    // the reverse order goes on to the file system.
    if (b == a || b == a + "c" || b == a + "o") return 1;
    auto ia = gFiles.find(a + "c"), ib = gFiles.find(b + "c");
    // The names with "c" added count only if both exist; otherwise both sides fall back to the
    // plain names, so the two forms are not mixed.
    if (ia == gFiles.end() || ib == gFiles.end()) {
        ia = gFiles.find(a);
        ib = gFiles.find(b);
    }
    if (ia == gFiles.end() || ib == gFiles.end()) return 0;
    return ia->second == ib->second;
}

void fuzz_names(Input &in) {
    fileops_set_getcwd(fake_getcwd);
    fileops_set_stat(fake_stat);
    fileops_set_clock(fake_clock);  // a clock that stands still: no mark expires
    // These are globals, so they are reset here; otherwise the result for one input would depend
    // on the inputs run before it.
    gFiles.clear();
    gStatCalls.clear();
    gCwd = "/";
    gCwdFails = false;
    const char *alphabet = "/./a.pyc";  // dots and slashes weigh more

    FileOpsData *ops = create_file_ops_data();
    CHECK(ops != NULL);
    std::map<std::string, std::string> first_answer;

    while (!in.empty()) {
        switch (in.byte() % 5) {
        case 0: {  // change the current directory
            uint8_t how = in.byte();
            gCwdFails = how % 8 == 0;
            if (how % 8 == 1) {
                // The path is kCwdBufSize - 1, kCwdBufSize or kCwdBufSize + 1 characters long.
                // Only the first fits with its terminator: how = 9 gives 9 % 3 = 0 and fits, while
                // how = 1 gives a path one byte too long.
                gCwd = "/" + std::string(kCwdBufSize + (how % 3) - 2, 'd');  // around the buffer size
            } else {
                gCwd = "/" + in.word(alphabet, 24);
            }
            break;
        }
        case 1: {  // add a file, possibly another name of an existing one
            std::string p = in.word(alphabet, 12);
            // With just six inodes, several paths soon share one, which is how samefile gets to
            // answer yes for unrelated names.
            uint8_t ino = in.byte() % 6;
            // samefile_model reads gFiles as it is now, while ops keeps what it learned earlier.
            // Adding a path that was already stat'ed would make the two disagree, so such a path
            // is skipped.
            if (p.empty() || gFiles.count(p) || gStatCalls.count(p)) break;  // the cache would not see it
            gFiles[p] = ino;
            break;
        }
        case 2:
        case 3: {  // absolute name
            std::string name = in.word(alphabet, 24);
            const char *abs = get_absname(ops, name.c_str());
            CHECK(abs != NULL);
            auto it = first_answer.find(name);
            if (it == first_answer.end()) {
                // The model is consulted only on a name's first use. Later the directory may have
                // changed, and the expected answer is then the remembered one.
                std::string want = absname_model(name);
                if (want != abs) {
                    fprintf(stderr, "cwd '%s' name '%s': got '%s', want '%s'\n",
                            gCwdFails ? "(fails)" : gCwd.c_str(), name.c_str(), abs, want.c_str());
                    abort();
                }
                first_answer[name] = abs;
            } else {
                CHECK(it->second == abs);  // kept from its first use
            }
            break;
        }
        case 4: {  // samefile
            std::string a = in.word(alphabet, 12);
            std::string b = in.word(alphabet, 12);
            int got = samefile(ops, a.c_str(), b.c_str());
            int want = samefile_model(a, b);
            if (got != want) {
                fprintf(stderr, "samefile('%s', '%s'): got %d, want %d\n", a.c_str(), b.c_str(), got, want);
                abort();
            }
            for (auto &kv : gStatCalls) CHECK(kv.second == 1);  // the cache answers from then on
            break;
        }
        }
    }
    destroy_file_ops_data(ops);
    fileops_set_getcwd(NULL);
    fileops_set_stat(NULL);
    fileops_set_clock(NULL);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The baseline is taken before the target runs, so the comparison at the end covers only what
    // this input allocated; each target therefore has to destroy its table, arrays or ops before
    // it returns.
    size_t blocks = faults::live_blocks();
    Input in(data, size);
    switch (in.byte() % 3) {
    case 0:
        fuzz_hash(in);
        break;
    case 1:
        fuzz_strings(in);
        break;
    case 2:
        fuzz_names(in);
        break;
    }
    // Whatever the input did, every block it made is released again.
    CHECK(faults::live_blocks() == blocks);
    CHECK(faults::foreign_release().empty());
    return 0;
}
