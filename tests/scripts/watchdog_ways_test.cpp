// Tests for the watchdog rows of test_runs.sh, built with the real test main
// (libs/qv-testing/src/test_main.cpp) natively and for Windows: one that
// blocks for ever, one that is slow but ends under its limit, a suite whose
// set-up or teardown blocks, a global environment that blocks, and tests
// after which the program's end blocks (a static object's destructor, or a
// static object joining a thread that never ends, as a program's blocking
// pool joins its threads). The limits come from the fixture's own limits
// source, as qv_add_test writes it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

void wait_for_ever() {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    never.wait(lock, [] { return false; });
}

// Whether the tests chosen are these, as the rows choose them: the hangs
// outside a test's body would otherwise hold up every row.
bool chosen(const std::string& filter) { return GTEST_FLAG_GET(filter) == filter; }

// Blocks in its destructor, after main, once a test asked it to.
struct HangsInItsDestructor {
    bool asked = false;
    ~HangsInItsDestructor() {
        if (asked) wait_for_ever();
    }
} hangs_in_its_destructor;

// Joins its thread in its destructor, after main.
struct JoinsItsThread {
    std::thread thread;
    ~JoinsItsThread() {
        if (thread.joinable()) thread.join();
    }
} joins_its_thread;

class BlocksInSetUp : public ::testing::Environment {
public:
    void SetUp() override {
        if (chosen("Environment.*")) wait_for_ever();
    }
};
const auto* blocks_in_set_up = ::testing::AddGlobalTestEnvironment(new BlocksInSetUp);

}  // namespace

TEST(Hang, WaitsForAWakeUpThatNeverComes) { wait_for_ever(); }

TEST(Slow, EndsUnderItsLimit) {
    std::this_thread::sleep_for(std::chrono::seconds{2});
    SUCCEED();
}

TEST(Environment, NeverStarts) {}

class HangInSetUp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { wait_for_ever(); }
};
TEST_F(HangInSetUp, NeverStarts) {}

class HangInTearDown : public ::testing::Test {
protected:
    static void TearDownTestSuite() { wait_for_ever(); }
};
TEST_F(HangInTearDown, Passes) {}

TEST(HangAfterTests, InAStaticDestructor) { hangs_in_its_destructor.asked = true; }

TEST(HangAfterTests, InAStaticObjectJoiningItsThread) { joins_its_thread.thread = std::thread(wait_for_ever); }
