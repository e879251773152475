// Look-up cost of the hash table with 4-byte line-number keys, the probe made on
// every line event of a traced program.
#include <benchmark/benchmark.h>

#include "support/cu_hash.h"

#include <cstdint>
#include <cstring>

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

BENCHMARK(BM_FindPresent)->RangeMultiplier(5)->Range(4, 100000);
BENCHMARK(BM_FindAbsent)->RangeMultiplier(5)->Range(4, 100000);

}  // namespace

BENCHMARK_MAIN();
