// The file operations cache: absolute names, samefile, stat caching and the
// not-found marks, with the clock, getcwd and stat replaced where a test must
// count calls or move time.
#include "embed.h"

#include "paths/fileops.h"
#include "support/cu_alloc.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

// ---- seams

time_t gNow = 0;
time_t fake_clock() { return gNow; }

const char *gFakeCwd = nullptr;  // nullptr: getcwd fails
int gGetcwdCalls = 0;
char *fake_getcwd(char *buf, size_t size) {
    gGetcwdCalls++;
    if (gFakeCwd == nullptr || strlen(gFakeCwd) + 1 > size) return nullptr;
    strcpy(buf, gFakeCwd);
    return buf;
}
char *counting_getcwd(char *buf, size_t size) {
    gGetcwdCalls++;
    return getcwd(buf, size);
}

std::map<std::string, int> gStatCalls;
int counting_stat(const char *path, struct stat *st) {
    gStatCalls[path]++;
    return stat(path, st);
}
int total_stat_calls() {
    int n = 0;
    for (auto &kv : gStatCalls) n += kv.second;
    return n;
}

// A fresh cache per test, the seams restored afterwards.
class FileOpsTest : public embed::CheckedTest {
protected:
    void SetUp() override {
        embed::CheckedTest::SetUp();
        ops_ = create_file_ops_data();
        ASSERT_NE(nullptr, ops_);
        gStatCalls.clear();
        gGetcwdCalls = 0;
        fileops_set_stat(counting_stat);
    }
    void TearDown() override {
        destroy_file_ops_data(ops_);
        fileops_set_clock(nullptr);
        fileops_set_getcwd(nullptr);
        fileops_set_stat(nullptr);
        embed::CheckedTest::TearDown();
    }
    FileOpsData *ops_ = nullptr;
};

// A temporary directory with files in it, removed at the end.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/fileops_testXXXXXX";
        char *d = mkdtemp(tmpl);
        EXPECT_NE(nullptr, d);
        // the directory as getcwd will spell it
        char cwd[4096], real[4096];
        EXPECT_NE(nullptr, getcwd(cwd, sizeof cwd));
        EXPECT_EQ(0, chdir(d));
        EXPECT_NE(nullptr, getcwd(real, sizeof real));
        EXPECT_EQ(0, chdir(cwd));
        path_ = real;
    }
    ~TempDir() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            if (rmdir(it->c_str()) != 0) unlink(it->c_str());
        }
        rmdir(path_.c_str());
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name, const std::string &content = "x") {
        std::string p = path_ + "/" + name;
        int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ((ssize_t)content.size(), write(fd, content.data(), content.size()));
        close(fd);
        made_.push_back(p);
        return p;
    }
    std::string dir(const std::string &name) {
        std::string p = path_ + "/" + name;
        EXPECT_EQ(0, mkdir(p.c_str(), 0755));
        made_.push_back(p);
        return p;
    }
    std::string symlink_to(const std::string &target, const std::string &name) {
        std::string p = path_ + "/" + name;
        EXPECT_EQ(0, symlink(target.c_str(), p.c_str()));
        made_.push_back(p);
        return p;
    }
    std::string hardlink_to(const std::string &target, const std::string &name) {
        std::string p = path_ + "/" + name;
        EXPECT_EQ(0, link(target.c_str(), p.c_str()));
        made_.push_back(p);
        return p;
    }
    std::string name(const std::string &n) const { return path_ + "/" + n; }

private:
    std::string path_;
    std::vector<std::string> made_;
};

// Changes the current directory for a scope.
class InDir {
public:
    explicit InDir(const std::string &dir) {
        EXPECT_NE(nullptr, getcwd(saved_, sizeof saved_));
        EXPECT_EQ(0, chdir(dir.c_str()));
    }
    ~InDir() { EXPECT_EQ(0, chdir(saved_)); }

private:
    char saved_[4096];
};

// ---- absolute names

struct AbsCase {
    const char *cwd;
    const char *name;
    const char *expected;
};

TEST_F(FileOpsTest, AbsoluteNamesAgainstTheCurrentDirectory) {
    const AbsCase cases[] = {
        {"/home/u", "a/./b/../c.py", "/home/u/a/c.py"},
        {"/home/u", "x//y/", "/home/u/x/y"},
        {"/home/u", "", "/home/u"},
        {"/home/u", ".", "/home/u"},
        {"/home/u", "..", "/home"},
        {"/home/u", "./../v/./w.py", "/home/v/w.py"},
        {"/home/u", "/a/../b", "/a/../b"},  // absolute names are not normalised
        {"/home/u", "/", "/"},
        {"/", "x.py", "/x.py"},
        {"/", "", "/"},
        // a ".." above the root keeps the root
        {"/", "../x", "/x"},
        {"/home/u", "../../../../x/y", "/x/y"},
        {"/home/u", "../..", "/"},
        {"/home/u", "<string>", "/home/u/<string>"},
    };
    fileops_set_getcwd(fake_getcwd);
    for (const AbsCase &c : cases) {
        // a fresh cache per case: names are cached under the name alone
        FileOpsData *ops = create_file_ops_data();
        gFakeCwd = c.cwd;
        const char *abs = get_absname(ops, c.name);
        ASSERT_NE(nullptr, abs) << c.name;
        EXPECT_STREQ(c.expected, abs) << "cwd " << c.cwd << ", name '" << c.name << "'";
        destroy_file_ops_data(ops);
    }
}

TEST_F(FileOpsTest, SeenNamesKeepTheirFirstAnswerAcrossAChangeOfDirectory) {
    TempDir a, b;
    fileops_set_getcwd(counting_getcwd);
    const char *first;
    {
        InDir in(a.path());
        first = get_absname(ops_, "mod.py");
        EXPECT_EQ(a.name("mod.py"), first);
    }
    InDir in(b.path());
    int calls = gGetcwdCalls;
    EXPECT_EQ(first, get_absname(ops_, "mod.py"));  // same block, no system call
    EXPECT_EQ(calls, gGetcwdCalls);
    EXPECT_EQ(b.name("other.py"), get_absname(ops_, "other.py"));
    EXPECT_EQ(calls + 1, gGetcwdCalls);
    EXPECT_EQ(b.path(), get_absname(ops_, "."));
    // absolute names need no directory at all
    EXPECT_STREQ("/abs/x.py", get_absname(ops_, "/abs/x.py"));
    EXPECT_EQ(calls + 2, gGetcwdCalls);
}

TEST_F(FileOpsTest, FailedGetcwdGivesTheNameAsGivenAndCachesIt) {
    fileops_set_getcwd(fake_getcwd);
    gFakeCwd = nullptr;
    const char *abs = get_absname(ops_, "a/../b.py");
    ASSERT_NE(nullptr, abs);
    EXPECT_STREQ("a/../b.py", abs);
    gFakeCwd = "/home/u";
    EXPECT_EQ(abs, get_absname(ops_, "a/../b.py"));
    EXPECT_STREQ("/home/u/c.py", get_absname(ops_, "c.py"));
}

TEST_F(FileOpsTest, LongNamesAreHandledWhole) {
    fileops_set_getcwd(fake_getcwd);
    gFakeCwd = "/home/u";
    std::string rel(40000, 'r');
    std::string abs = "/" + std::string(40000, 'a');
    EXPECT_EQ("/home/u/" + rel, get_absname(ops_, rel.c_str()));
    EXPECT_EQ(abs, get_absname(ops_, abs.c_str()));
    std::string rel_c = rel + "c";
    EXPECT_EQ(1, samefile(ops_, rel.c_str(), rel_c.c_str()));
    EXPECT_EQ(0, samefile(ops_, rel.c_str(), abs.c_str()));
}

// ---- samefile

TEST_F(FileOpsTest, SamefileDecidesByDeviceAndInode) {
    TempDir d;
    std::string a = d.file("a.py", "a");
    std::string b = d.file("b.py", "b");
    std::string sub = d.dir("sub");
    std::string sym = d.symlink_to(a, "sub/sym.py");
    std::string hard = d.hardlink_to(a, "sub/hard.py");
    std::string via_dir = d.symlink_to(sub, "subsym");
    struct Case {
        std::string n1, n2;
        int same;
    } cases[] = {
        {a, sym, 1},
        {sym, a, 1},
        {a, hard, 1},
        {sym, hard, 1},
        {d.name("subsym/hard.py"), hard, 1},
        {a, b, 0},
        {a, d.name("missing.py"), 0},
        {d.name("missing.py"), a, 0},
        {d.name("missing.py"), d.name("missing2.py"), 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.same, samefile(ops_, c.n1.c_str(), c.n2.c_str())) << c.n1 << " vs " << c.n2;
    }
}

// The compiled names samefile looks at are made on the stack up to a length
// and on the heap beyond it: the same answers on either side of the limit.
TEST_F(FileOpsTest, SamefileAnswersAlikeForShortAndLongNames) {
    TempDir d;
    std::string a = d.file("a.py", "a");
    std::string b = d.file("b.py", "b");
    // Directories deep enough that the last name part stays under NAME_MAX.
    std::vector<std::string> dirs = {std::string(200, 'x')};
    dirs.push_back(dirs.back() + "/" + std::string(100, 'y'));
    dirs.push_back(dirs.back() + "/" + std::string(200, 'z'));
    for (const std::string &dir : dirs) d.dir(dir);
    // A link to a whose whole name is `len` bytes long.
    auto link_of_length = [&](size_t len) {
        for (const std::string &dir : dirs) {
            size_t used = d.name(dir).size() + 1 + 3;  // "/" and ".py"
            if (len > used && len - used < 250)
                return d.symlink_to(a, dir + "/" + std::string(len - used, 'n') + ".py");
        }
        return std::string();
    };
    for (size_t len : {509u, 510u, 511u, 512u, 600u}) {
        std::string link = link_of_length(len);
        ASSERT_EQ(len, link.size());
        EXPECT_EQ(1, samefile(ops_, link.c_str(), a.c_str())) << len;
        EXPECT_EQ(1, samefile(ops_, a.c_str(), link.c_str())) << len;
        EXPECT_EQ(0, samefile(ops_, link.c_str(), b.c_str())) << len;
    }
}

TEST_F(FileOpsTest, SamefileShortcutOnlyForTheNameItselfOrItsCompiledFile) {
    struct Case {
        std::string n1, n2;
        int same;
        bool stats;  // whether the answer needs the file system
    } cases[] = {
        {"/p/m.py", "/p/m.py", 1, false},
        {"/p/m.py", "/p/m.pyc", 1, false},
        {"/p/m.py", "/p/m.pyo", 1, false},
        {"", "", 1, false},
        // a leading part is not the same file
        {"/p/m", "/p/mod.py", 0, true},
        {"/p/m.py", "/p/m.pyx", 0, true},
        {"/p/m.py", "/p/m.pycc", 0, true},
        {"", "/p/x.py", 0, true},
        // one-way: the longer name first is decided by stat
        {"/p/m.pyc", "/p/m.py", 0, true},
    };
    for (const Case &c : cases) {
        FileOpsData *ops = create_file_ops_data();  // no marks left by earlier cases
        gStatCalls.clear();
        EXPECT_EQ(c.same, samefile(ops, c.n1.c_str(), c.n2.c_str())) << c.n1 << " vs " << c.n2;
        EXPECT_EQ(c.stats, total_stat_calls() > 0) << c.n1 << " vs " << c.n2;
        destroy_file_ops_data(ops);
    }
}

TEST_F(FileOpsTest, SamefileComparesCompiledFilesOnlyWhenBothExist) {
    TempDir d;
    std::string py = d.file("m.py", "source");
    std::string pyc = d.file("m.pyc", "compiled");
    // the longer name first: m.pycc is missing, so m.pyc is compared with m.py
    gStatCalls.clear();
    EXPECT_EQ(0, samefile(ops_, pyc.c_str(), py.c_str()));
    EXPECT_EQ(1, gStatCalls[pyc + "c"]);
    EXPECT_EQ(1, gStatCalls[pyc]);
    EXPECT_EQ(1, gStatCalls[py]);

    // a link to m.py has no compiled file beside it: the plain names decide
    std::string link = d.symlink_to(py, "l.py");
    EXPECT_EQ(1, samefile(ops_, link.c_str(), py.c_str()));
    // with both compiled files present they decide, whatever the sources are
    std::string other = d.file("o.py", "other source");
    std::string opyc = d.hardlink_to(pyc, "o.pyc");
    EXPECT_EQ(1, samefile(ops_, other.c_str(), py.c_str()));
    (void)opyc;
}

// ---- stat cache and not-found marks

TEST_F(FileOpsTest, StatRunsOncePerExistingPath) {
    TempDir d;
    std::string a = d.file("a.py");
    std::string sym = d.symlink_to(a, "s.py");
    fileops_set_clock(fake_clock);  // the marks of the missing .pyc names stay fresh
    gNow = 3000000;
    struct stat *st = fileops_stat(ops_, a.c_str());
    ASSERT_NE(nullptr, st);
    EXPECT_EQ(st, fileops_stat(ops_, a.c_str()));
    EXPECT_EQ(1, gStatCalls[a]);

    EXPECT_EQ(1, samefile(ops_, a.c_str(), sym.c_str()));
    int after_first = total_stat_calls();
    for (int i = 0; i < 3; i++) EXPECT_EQ(1, samefile(ops_, a.c_str(), sym.c_str()));
    EXPECT_EQ(after_first, total_stat_calls());
    EXPECT_EQ(1, gStatCalls[a]);
    EXPECT_EQ(1, gStatCalls[sym]);

    // a file that disappears stays known until the cache is renewed
    ASSERT_EQ(0, unlink(a.c_str()));
    EXPECT_EQ(st, fileops_stat(ops_, a.c_str()));
    EXPECT_EQ(1, samefile(ops_, a.c_str(), sym.c_str()));
    d.file("a.py");  // for the clean-up
}

TEST_F(FileOpsTest, NotFoundMarksHoldForTwoSecondsEitherWay) {
    fileops_set_clock(fake_clock);
    const time_t t = 1000000;
    const struct {
        time_t at;
        int fresh;
    } cases[] = {{t, 1}, {t + 1, 1}, {t + 2, 1}, {t + 3, 0}, {t - 1, 1}, {t - 2, 1}, {t - 3, 0}};
    for (const auto &c : cases) {
        gNow = t;
        mark_not_found(ops_, "/nowhere");
        EXPECT_EQ(1u, ops_->not_found_marks.entry_count);
        gNow = c.at;
        EXPECT_EQ(c.fresh, is_not_found(ops_, "/nowhere")) << "at t" << (long)(c.at - t);
        // an expired mark is gone
        EXPECT_EQ(c.fresh ? 1u : 0u, ops_->not_found_marks.entry_count);
    }
    EXPECT_EQ(0, is_not_found(ops_, "/never-marked"));
    // a new mark overwrites the time of the old one
    gNow = t;
    mark_not_found(ops_, "/nowhere");
    gNow = t + 2;
    mark_not_found(ops_, "/nowhere");
    gNow = t + 4;
    EXPECT_EQ(1, is_not_found(ops_, "/nowhere"));
}

TEST_F(FileOpsTest, MissingPathCostsOneStatPerWindow) {
    TempDir d;
    std::string late = d.name("late.py");
    fileops_set_clock(fake_clock);
    const time_t t = 2000000;
    gNow = t;
    EXPECT_EQ(nullptr, fileops_stat(ops_, late.c_str()));
    EXPECT_EQ(1, gStatCalls[late]);
    d.file("late.py");  // created while the mark is fresh: still missing
    for (time_t at = t; at <= t + 2; at++) {
        gNow = at;
        EXPECT_EQ(nullptr, fileops_stat(ops_, late.c_str()));
    }
    EXPECT_EQ(1, gStatCalls[late]);
    gNow = t + 3;
    EXPECT_NE(nullptr, fileops_stat(ops_, late.c_str()));
    EXPECT_EQ(2, gStatCalls[late]);
    EXPECT_NE(nullptr, fileops_stat(ops_, late.c_str()));
    EXPECT_EQ(2, gStatCalls[late]);
}

// A cache table that refuses new entries (deleted, so create answers NULL)
// stands for memory running out at the insertion.
TEST_F(FileOpsTest, AnswersThatCannotBeCachedAreNotKept) {
    TempDir d;
    std::string a = d.file("a.py");
    CU_DeleteHashTable(&ops_->stat_cache);
    EXPECT_EQ(nullptr, fileops_stat(ops_, a.c_str()));  // the record is released (leak check)
    EXPECT_EQ(0u, ops_->not_found_marks.entry_count);   // missing for this call only: no mark
    EXPECT_EQ(nullptr, fileops_stat(ops_, a.c_str()));
    EXPECT_EQ(2, gStatCalls[a]);
    CU_InitHashTable(&ops_->stat_cache, 0);
    EXPECT_NE(nullptr, fileops_stat(ops_, a.c_str()));

    CU_DeleteHashTable(&ops_->absname_cache);
    EXPECT_EQ(nullptr, get_absname(ops_, "rel.py"));
    EXPECT_EQ(nullptr, get_absname(ops_, "/abs.py"));
    CU_InitHashTable(&ops_->absname_cache, 0);
}

// ---- string arrays

std::vector<std::string> to_vector(char **array) {
    std::vector<std::string> out;
    for (char **p = array; *p != nullptr; p++) out.push_back(*p);
    return out;
}

TEST_F(FileOpsTest, SplitJoinAndRemove) {
    using V = std::vector<std::string>;
    const struct {
        const char *in;
        V parts;
    } cases[] = {
        {"", {""}},
        {"/a", {"", "a"}},
        {"a/", {"a", ""}},
        {"a//b", {"a", "", "b"}},
        {"/", {"", ""}},
    };
    for (const auto &c : cases) {
        char **parts = split_string(c.in, '/');
        ASSERT_NE(nullptr, parts);
        EXPECT_EQ(c.parts, to_vector(parts)) << c.in;
        char *joined = join_string(parts, '/');
        EXPECT_STREQ(c.in, joined);
        CU_Free(joined);
        free_string_array(parts);
    }
    // array growth in steps of ten: exactly 10, 20 and 30 components
    for (int n : {9, 10, 11, 20, 30}) {
        std::string s;
        V expected;
        for (int i = 0; i < n; i++) {
            if (i) s += ',';
            s += std::to_string(i);
            expected.push_back(std::to_string(i));
        }
        char **parts = split_string(s.c_str(), ',');
        EXPECT_EQ(expected, to_vector(parts)) << n;
        free_string_array(parts);
    }
    char *empty_array[] = {nullptr};
    char *joined = join_string(empty_array, '/');
    EXPECT_STREQ("", joined);
    CU_Free(joined);

    char **parts = split_string("a/b/c", '/');
    remove_from_string_array(parts, 1);
    EXPECT_EQ((V{"a", "c"}), to_vector(parts));
    remove_from_string_array(parts, 1);
    remove_from_string_array(parts, 0);
    EXPECT_EQ(V{}, to_vector(parts));
    free_string_array(parts);
}

}  // namespace
