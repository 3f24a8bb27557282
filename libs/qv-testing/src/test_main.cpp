// The main of every test program (qv_add_test): GoogleTest's, with the whole
// program under the watchdog (test_watchdog.hpp): each test, each suite's
// and global environment's set-up and teardown, and the program's end after
// its tests. Each program defines its limits in test_watchdog_limits,
// written by qv_add_test from its WATCHDOG and TIMEOUT.
#include <gtest/gtest.h>

#include <string>

#include "qv/testing/test_watchdog.hpp"

namespace {

class WatchdogListener : public ::testing::EmptyTestEventListener {
public:
    explicit WatchdogListener(qv::testing::TestWatchdog& watchdog) : watchdog_(watchdog) {}

    void OnEnvironmentsSetUpStart(const ::testing::UnitTest&) override {
        watchdog_.step_started("a global environment's SetUp");
    }
    void OnEnvironmentsSetUpEnd(const ::testing::UnitTest&) override { watchdog_.step_ended(); }
    void OnTestSuiteStart(const ::testing::TestSuite& suite) override {
        watchdog_.step_started(std::string(suite.name()) + "'s SetUpTestSuite");
    }
    void OnTestStart(const ::testing::TestInfo& test) override { watchdog_.step_started(name(test)); }
    void OnTestEnd(const ::testing::TestInfo& test) override {
        watchdog_.test_ended(name(test), test.test_suite_name());
    }
    void OnTestSuiteEnd(const ::testing::TestSuite&) override { watchdog_.step_ended(); }
    void OnEnvironmentsTearDownStart(const ::testing::UnitTest&) override {
        watchdog_.step_started("a global environment's TearDown");
    }
    void OnEnvironmentsTearDownEnd(const ::testing::UnitTest&) override { watchdog_.step_ended(); }

private:
    static std::string name(const ::testing::TestInfo& test) {
        return std::string(test.test_suite_name()) + "." + test.name();
    }

    qv::testing::TestWatchdog& watchdog_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto& watchdog = qv::testing::TestWatchdog::start(
        qv::testing::repeated_limits(qv::testing::test_watchdog_limits, GTEST_FLAG_GET(repeat)));
    // GoogleTest owns its listeners; the watchdog outlives them all.
    ::testing::UnitTest::GetInstance()->listeners().Append(new WatchdogListener(watchdog));
    const int status = RUN_ALL_TESTS();
    watchdog.tests_ended();
    return status;
}
