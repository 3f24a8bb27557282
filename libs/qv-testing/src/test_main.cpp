// The main of every test program (qv_add_test): GoogleTest's, with each test
// run under the watchdog (test_watchdog.hpp). Each program defines its limits
// in test_watchdog_limits, written by qv_add_test from its WATCHDOG and
// TIMEOUT.
#include <gtest/gtest.h>

#include <string>

#include "qv/testing/test_watchdog.hpp"

namespace {

class WatchdogListener : public ::testing::EmptyTestEventListener {
public:
    explicit WatchdogListener(qv::testing::TestWatchdog& watchdog) : watchdog_(watchdog) {}

    void OnTestStart(const ::testing::TestInfo& test) override {
        watchdog_.test_started(std::string(test.test_suite_name()) + "." + test.name());
    }
    void OnTestEnd(const ::testing::TestInfo&) override { watchdog_.test_ended(); }

private:
    qv::testing::TestWatchdog& watchdog_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qv::testing::TestWatchdog watchdog(
        qv::testing::repeated_limits(qv::testing::test_watchdog_limits, GTEST_FLAG_GET(repeat)));
    // GoogleTest owns its listeners and deletes them with the program's
    // end, after the watchdog: the listener only refers to it.
    ::testing::UnitTest::GetInstance()->listeners().Append(new WatchdogListener(watchdog));
    const int status = RUN_ALL_TESTS();
    return status;
}
