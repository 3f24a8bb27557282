#include "qv/testing/test_watchdog.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

namespace qv::testing {

namespace {

// Writes `line` after what the program printed so far (on both streams'
// order, as a reader of the joined output expects) and ends the program.
[[noreturn]] void say_and_end(const char* line) {
    std::fflush(stdout);
    std::fputs(line, stderr);
    std::fflush(stderr);
    end_program_as_crash();
}

}  // namespace

std::chrono::seconds watchdog_program_deadline(std::chrono::seconds program) {
    // A tenth of the limit, at least 5 s (Wine's start and the line's way
    // out through a launcher), at most 30 s.
    const auto margin = std::clamp(program / 10, std::chrono::seconds{5}, std::chrono::seconds{30});
    return std::max(program - margin, program / 2);
}

WatchdogLimits repeated_limits(WatchdogLimits limits, int repeat) {
    if (repeat < 0) limits.program = std::chrono::hours{24 * 365};
    if (repeat > 1) limits.program *= repeat;
    return limits;
}

void end_as_hang(std::string_view what) {
    const std::string line = "[crash] hang: " + std::string(what) + "\n";
    say_and_end(line.c_str());
}

TestWatchdog& TestWatchdog::start(WatchdogLimits limits) {
    // Left to the process's end on purpose: static objects' destructors run
    // after main, and a hang in one is the watchdog's to name.
    auto* watchdog = new TestWatchdog(limits);
    std::thread([watchdog] { watchdog->watch(); }).detach();
    // Its thread's first write must not fall in exit() (see watch()): main
    // goes on once it watches.
    std::unique_lock lock(watchdog->mutex_);
    if (!watchdog->changed_.wait_for(lock, std::chrono::seconds{60}, [watchdog] { return watchdog->watching_; }))
        say_and_end("[crash] watchdog: its thread did not start within 60 s\n");
    return *watchdog;
}

TestWatchdog::TestWatchdog(WatchdogLimits limits)
    : limits_(limits),
      program_start_(std::chrono::steady_clock::now()),
      program_deadline_(program_start_ + watchdog_program_deadline(limits.program)) {}

void TestWatchdog::step_started(std::string name) {
    {
        std::lock_guard lock(mutex_);
        step_ = std::move(name);
        step_start_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
}

void TestWatchdog::step_ended() {
    {
        std::lock_guard lock(mutex_);
        step_.clear();
    }
    changed_.notify_all();
}

void TestWatchdog::test_ended(const std::string& name, const std::string& suite) {
    {
        std::lock_guard lock(mutex_);
        last_test_ = name;
        // Up to the next test's start, or the suite's end, nothing runs but
        // the suite's teardown.
        step_ = suite + "'s TearDownTestSuite (after " + name + ")";
        step_start_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
}

void TestWatchdog::tests_ended() {
    step_started(
        "the program is hanging after its tests: its end (static objects' destructors, the threads they join)");
}

void TestWatchdog::watch() {
    // Under Wine the C runtime sets a thread up at its first formatted write,
    // and a thread that first writes while exit() runs static objects'
    // destructors waits for ever: the thread writes once, nothing, at its
    // start, so that it can still name a hang in one of them.
    char nothing[64];
    std::snprintf(nothing, sizeof nothing, "%s%.1f%lld", "", 0.0, 0LL);
    std::fflush(stderr);
    std::unique_lock lock(mutex_);
    watching_ = true;
    changed_.notify_all();
    for (;;) {
        auto deadline = program_deadline_;
        if (!step_.empty()) deadline = std::min(deadline, step_start_ + limits_.per_test);
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline)
            fire(std::chrono::steady_clock::now());
    }
}

void TestWatchdog::fire(std::chrono::steady_clock::time_point now) {
    using seconds = std::chrono::duration<double>;
    const auto program_ran = seconds(now - program_start_).count();
    char line[1024];
    if (!step_.empty()) {
        const auto ran = seconds(now - step_start_).count();
        if (now - step_start_ >= limits_.per_test)
            std::snprintf(line, sizeof line, "[crash] watchdog: %s has run %.1f s, past its limit of %lld s\n",
                          step_.c_str(), ran, static_cast<long long>(limits_.per_test.count()));
        else
            std::snprintf(line, sizeof line,
                          "[crash] watchdog: %s has run %.1f s; the program has run %.1f s, near its limit of %lld s\n",
                          step_.c_str(), ran, program_ran, static_cast<long long>(limits_.program.count()));
    } else {
        std::snprintf(
            line, sizeof line,
            "[crash] watchdog: the program has run %.1f s, near its limit of %lld s, outside any test (%s%s)\n",
            program_ran, static_cast<long long>(limits_.program.count()),
            last_test_.empty() ? "before the first test" : "after ", last_test_.c_str());
    }
    say_and_end(line);
}

}  // namespace qv::testing
