// Look-up cost of the hash table with 4-byte line-number keys, the probe made on
// every line event of a traced program, and with 8-byte pointer keys, the probe
// of the pathname table made on every call event.
#include <benchmark/benchmark.h>

#include "support/cu_hash.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Line numbers 1..n, as the breakpoint table holds them.
void fill(CU_HashTable *t, int n) {
    CU_InitHashTable(t, 4);
    for (int32_t line = 1; line <= n; line++) {
        int is_new;
        t->create(t, &line, &is_new);
    }
}

void BM_FindPresent(benchmark::State &state) {
    int n = static_cast<int>(state.range(0));
    CU_HashTable t;
    fill(&t, n);
    int32_t line = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.find(&t, &line));
        line = line == n ? 1 : line + 1;
    }
    CU_DeleteHashTable(&t);
}

void BM_FindAbsent(benchmark::State &state) {
    int n = static_cast<int>(state.range(0));
    CU_HashTable t;
    fill(&t, n);
    int32_t line = n + 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.find(&t, &line));
        line = line == 2 * n ? n + 1 : line + 1;
    }
    CU_DeleteHashTable(&t);
}

// The addresses of n live heap blocks of the size of a small bytecode string,
// as the pathname table holds them.
void BM_FindPointerKey(benchmark::State &state) {
    int n = static_cast<int>(state.range(0));
    std::vector<void *> blocks;
    CU_HashTable t;
    CU_InitHashTable(&t, (int)sizeof(void *));
    for (int i = 0; i < n; i++) {
        blocks.push_back(std::malloc(40 + (i % 3) * 8));
        int is_new;
        t.create(&t, &blocks.back(), &is_new);
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.find(&t, &blocks[i]));
        i = i + 1 == blocks.size() ? 0 : i + 1;
    }
    CU_DeleteHashTable(&t);
    for (void *b : blocks) std::free(b);
}

BENCHMARK(BM_FindPointerKey)->RangeMultiplier(5)->Range(16, 50000);
BENCHMARK(BM_FindPresent)->RangeMultiplier(5)->Range(4, 100000);
BENCHMARK(BM_FindAbsent)->RangeMultiplier(5)->Range(4, 100000);

}  // namespace

BENCHMARK_MAIN();
