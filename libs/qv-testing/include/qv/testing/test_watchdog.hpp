#pragma once
// The watchdog every test program runs under, from its main's start to the
// process's very end: a test that runs past its limit, a suite's or a global
// environment's set-up or teardown that does, a program that hangs after its
// tests (a static object's destructor, or a thread such an object joins), or
// a program that nears the limit ctest gives it, is named in one line that
// begins with "[crash] " (the crash rule's marker,
// scripts/lib/crash-lines.txt) and the program ends as a crash ends it, so
// that the step gives it no second run. A hang is a fault with a name, not a
// time-out that nothing explains.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace qv::testing {

struct WatchdogLimits {
    // The longest one test may run, its fixture's set-up and teardown
    // included; also the longest for a suite's set-up or teardown, a global
    // environment's, and the program's end after its tests.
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

// Ends the test program as a hang: "[crash] hang: <what>" on the error
// stream, after what the tests printed, then the end a crash gets (abort(),
// or under Windows status 3, as abort() leaves it). For a wait that gives
// up on something that never came back: a hang is a crash, never a failure
// a second run may forgive.
[[noreturn]] void end_as_hang(std::string_view what);

class TestWatchdog {
public:
    // Starts the program's watchdog. It is never destroyed and its thread
    // never joined: it watches the program's end after main too, and ends
    // with the process.
    static TestWatchdog& start(WatchdogLimits limits);
    TestWatchdog(const TestWatchdog&) = delete;
    TestWatchdog& operator=(const TestWatchdog&) = delete;

    // A step of the program starts now, under the per-test limit: a test
    // ("Suite.Test"), or what names itself so ("Suite's SetUpTestSuite").
    void step_started(std::string name);
    // The test that ran last ended: the time up to the next step counts
    // against the program's limit only.
    void step_ended();
    // The test `name` ended; what runs until the next step is the suite's
    // teardown, named so.
    void test_ended(const std::string& name, const std::string& suite);
    // The tests are over: the program's end (static objects' destructors,
    // the threads they join) has the per-test limit, within the program's.
    void tests_ended();

private:
    explicit TestWatchdog(WatchdogLimits limits);
    ~TestWatchdog() = default;
    void watch();
    [[noreturn]] void fire(std::chrono::steady_clock::time_point now);

    const WatchdogLimits limits_;
    const std::chrono::steady_clock::time_point program_start_;
    const std::chrono::steady_clock::time_point program_deadline_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool watching_ = false;  // its thread has started
    std::string step_;       // what runs under the per-test limit, "" between steps
    std::chrono::steady_clock::time_point step_start_;
    std::string last_test_;  // for a program that hangs between steps
};

// How a test program ends at once, from any thread, while its main thread
// may be inside exit() (test_watchdog_posix.cpp, test_watchdog_win.cpp).
[[noreturn]] void end_program_as_crash();

}  // namespace qv::testing
