#pragma once
// The watchdog every test program runs its tests under: a test that runs
// past its limit, or a program that nears the limit ctest gives it, is named
// in one line that begins with "[crash] " (the crash rule's marker,
// scripts/lib/crash-lines.txt) and the program ends by abort(), as a crash
// ends it, so that the step gives it no second run. A hang is a fault with a
// name, not a time-out that nothing explains.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qv::testing {

struct WatchdogLimits {
    // The longest one test may run, its fixture's set-up and teardown included.
    std::chrono::seconds per_test;
    // The whole program's limit, ctest's TIMEOUT; the watchdog fires a margin
    // before it, so that a hang late in the program is named too.
    std::chrono::seconds program;
};

// The limits of this test program, defined in a source qv_add_test writes.
extern const WatchdogLimits test_watchdog_limits;

// When the watchdog fires for a program whose limit is `program`: early
// enough that its line is out before ctest ends the program.
std::chrono::seconds watchdog_program_deadline(std::chrono::seconds program);

// The limits of a program run with GoogleTest's --gtest_repeat=`repeat`, as
// one runs a program by hand to catch a rare fault (ctest never does): the
// program's limit grows with the repeats, and a repeat without end (-1) has
// none worth the name; each test keeps its own.
WatchdogLimits repeated_limits(WatchdogLimits limits, int repeat);

class TestWatchdog {
public:
    explicit TestWatchdog(WatchdogLimits limits);
    TestWatchdog(const TestWatchdog&) = delete;
    TestWatchdog& operator=(const TestWatchdog&) = delete;
    ~TestWatchdog();

    // The test `name` ("Suite.Test") starts now, or has ended.
    void test_started(std::string name);
    void test_ended();

private:
    void watch();
    [[noreturn]] void fire(std::chrono::steady_clock::time_point now);

    const WatchdogLimits limits_;
    const std::chrono::steady_clock::time_point program_start_;
    const std::chrono::steady_clock::time_point program_deadline_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::string test_;  // the running test, "" between tests
    std::chrono::steady_clock::time_point test_start_;
    std::string last_test_;  // for a program that hangs between tests
    std::thread thread_;
};

}  // namespace qv::testing
