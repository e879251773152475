// The harness's main: the interpreter is started once for the whole program, and
// every test must run its body under embed::accounted().
#include "embed.h"

namespace {
class AccountedGuard : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo &) override { embed::accounted_reset(); }
    void OnTestEnd(const ::testing::TestInfo &info) override {
        // Tests that were filtered out or skipped had no body to account for.
        if (!info.should_run() || info.result()->Skipped()) return;
        if (!embed::accounted_ran()) {
            fprintf(stderr, "%s.%s does not run under embed::accounted()\n",
                    info.test_suite_name(), info.name());
            // The flag carries the failure to main(), since a message on stderr alone would leave
            // the exit status at 0.
            missing_ = true;
        }
        if (PyErr_Occurred()) {
            fprintf(stderr, "%s.%s leaves an error set: %s\n", info.test_suite_name(), info.name(),
                    embed::error_text().c_str());
            missing_ = true;
        }
    }
    bool missing_ = false;
};
}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    embed::start();
    // The listener list takes ownership, so there is no delete here, and the pointer can still be
    // read after the run.
    auto *guard = new AccountedGuard;
    ::testing::UnitTest::GetInstance()->listeners().Append(guard);
    int rc = RUN_ALL_TESTS();
    // This must follow RUN_ALL_TESTS, which is what fills the flag in.
    if (guard->missing_) rc = 1;
    embed::finish();
    return rc;
}
