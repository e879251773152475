// Cost of the file-name answers on the trace path: a call event of a code object
// seen before (one counter step and one hash probe), against the hash probe
// alone, and the absolute name of a name seen before (no system call).
#include <benchmark/benchmark.h>

#include "fuzz/embedded.h"
#include "paths/copathname.h"
#include "paths/fileops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using embedded::Ref;

// A code object of its own bytecode string (the table's key): LOAD_CONST id,
// RETURN_VALUE, never run.
Ref make_code(int id) {
    const char bytes[] = {100, (char)(id & 0xff), (char)((id >> 8) & 0xff), 83};
    Ref code(PyString_FromStringAndSize(bytes, sizeof bytes));
    Ref empty(PyTuple_New(0));
    Ref consts(PyTuple_New(1));
    PyTuple_SET_ITEM(consts.get(), 0, Py_None);
    Py_INCREF(Py_None);
    Ref filename(PyString_FromString("/p/mod.py"));
    Ref name(PyString_FromString(("c" + std::to_string(id)).c_str()));
    Ref lnotab(PyString_FromString(""));
    Ref made((PyObject *)PyCode_New(0, 0, 1, 0, code.get(), consts.get(), empty.get(), empty.get(),
                                    empty.get(), empty.get(), filename.get(), name.get(), 1, lnotab.get()));
    if (!made) {
        PyErr_Print();
        std::abort();
    }
    return made;
}

// A table holding `n` code objects, as after a program has run for a while.
struct Filled {
    explicit Filled(int n) {
        embedded::start();
        InitCOPathnameTable(&table);
        for (int i = 0; i < n; i++) {
            codes.push_back(make_code(i + 1));
            RegisterCOPathname(&table, (PyCodeObject *)codes.back().get(), "/p/mod.py", 0);
        }
    }
    ~Filled() { ClearCOPathnameTable(&table); }
    COPathnameTable table;
    std::vector<Ref> codes;
};

void BM_HashFindAlone(benchmark::State &state) {
    Filled f((int)state.range(0));
    PyCodeObject *code = (PyCodeObject *)f.codes[f.codes.size() / 2].get();
    PyObject *key = code->co_code;
    for (auto _ : state) {
        CU_HashEntry *e = f.table.entries.find(&f.table.entries, &key);
        benchmark::DoNotOptimize(e);
    }
}
BENCHMARK(BM_HashFindAlone)->Arg(16)->Arg(1000)->Arg(20000);

void BM_LookupCOPathnameKnown(benchmark::State &state) {
    Filled f((int)state.range(0));
    PyCodeObject *code = (PyCodeObject *)f.codes[f.codes.size() / 2].get();
    for (auto _ : state) {
        const char *path = LookupCOPathname(&f.table, code);
        benchmark::DoNotOptimize(path);
    }
}
BENCHMARK(BM_LookupCOPathnameKnown)->Arg(16)->Arg(1000)->Arg(20000);

// A program that makes code under a file name and drops it soon after (doctest
// examples, exec of text with a file name): the amortised cost of a
// registration, slices and sweeps included, beside a table of `n` live
// entries. Timed: batches of registrations; not timed: dropping the batch and
// making the next. Counter: the most entries the table held.
void BM_RegisterDyingCode(benchmark::State &state) {
    Filled f((int)state.range(0));
    const int kBatch = 4096;
    std::vector<Ref> made;
    int serial = 1000000;
    for (int i = 0; i < kBatch; i++) made.push_back(make_code(serial++));
    unsigned most = 0;
    for (auto _ : state) {
        for (const Ref &c : made) RegisterCOPathname(&f.table, (PyCodeObject *)c.get(), "/p/doctest.py", 0);
        state.PauseTiming();
        if (f.table.entries.entry_count > most) most = f.table.entries.entry_count;
        for (Ref &c : made) c = make_code(serial++ & 0xffffff);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["most_entries"] = most;
}
BENCHMARK(BM_RegisterDyingCode)->Arg(16)->Arg(20000);

int gSysCalls = 0;
char *counting_getcwd(char *buf, size_t size) {
    gSysCalls++;
    return getcwd(buf, size);
}
int counting_stat(const char *path, struct stat *st) {
    gSysCalls++;
    return stat(path, st);
}

void BM_GetAbsnameSeen(benchmark::State &state) {
    fileops_set_getcwd(counting_getcwd);
    FileOpsData *ops = create_file_ops_data();
    for (int i = 0; i < 200; i++) get_absname(ops, ("pkg/mod" + std::to_string(i) + ".py").c_str());
    const std::string name = "pkg/mod100.py";
    gSysCalls = 0;
    for (auto _ : state) {
        const char *abs = get_absname(ops, name.c_str());
        benchmark::DoNotOptimize(abs);
    }
    state.counters["getcwd_calls"] = gSysCalls;
    destroy_file_ops_data(ops);
    fileops_set_getcwd(nullptr);
}
BENCHMARK(BM_GetAbsnameSeen);

void BM_SamefileSeen(benchmark::State &state) {
    // two names of one file, each with its compiled file beside it
    char tmpl[] = "/tmp/bench_pathsXXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string a = dir + "/a.py", b = dir + "/b.py";
    for (const std::string &p : {a, a + "c"}) fclose(fopen(p.c_str(), "w"));
    if (symlink(a.c_str(), b.c_str()) != 0 || symlink((a + "c").c_str(), (b + "c").c_str()) != 0)
        state.SkipWithError("cannot make the links");

    fileops_set_stat(counting_stat);
    FileOpsData *ops = create_file_ops_data();
    if (!samefile(ops, a.c_str(), b.c_str())) state.SkipWithError("not the same file");
    gSysCalls = 0;
    for (auto _ : state) benchmark::DoNotOptimize(samefile(ops, a.c_str(), b.c_str()));
    state.counters["stat_calls"] = gSysCalls;
    destroy_file_ops_data(ops);
    fileops_set_stat(nullptr);
    for (const std::string &p : {a, a + "c", b, b + "c"}) unlink(p.c_str());
    rmdir(dir.c_str());
}
BENCHMARK(BM_SamefileSeen);

}  // namespace

BENCHMARK_MAIN();
