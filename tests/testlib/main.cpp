// Test main: every test must have run the reference-accounting check.
#include <gtest/gtest.h>

#include "pyhost/pyhost.h"

// Fails the run if an unskipped test ends without the leak check: a listener resets the flag at
// each start and reads it at each end.
bool quarnel_leak_check_ran();
void quarnel_leak_check_reset();

namespace {
class LeakCheckGuard : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo &) override { quarnel_leak_check_reset(); }
    void OnTestEnd(const ::testing::TestInfo &info) override {
        if (!info.should_run() || info.result()->Skipped()) return;
        if (!quarnel_leak_check_ran()) {
            fprintf(stderr, "%s.%s does not run under the leak check (use HostTest)\n",
                    info.test_suite_name(), info.name());
            missing_ = true;
        }
    }
    bool missing_ = false;
};
}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The listener list takes ownership on Append; the pointer stays valid for the read after the
    // run.
    auto *guard = new LeakCheckGuard;
    ::testing::UnitTest::GetInstance()->listeners().Append(guard);
    int rc = RUN_ALL_TESTS();
    // A miss records no gtest failure, so rc could still be 0 here.
    if (guard->missing_) rc = 1;
    return rc;
}
