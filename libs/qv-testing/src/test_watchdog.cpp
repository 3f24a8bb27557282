#include "qv/testing/test_watchdog.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qv::testing {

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

TestWatchdog::TestWatchdog(WatchdogLimits limits)
    : limits_(limits),
      program_start_(std::chrono::steady_clock::now()),
      program_deadline_(program_start_ + watchdog_program_deadline(limits.program)),
      thread_([this] { watch(); }) {}

TestWatchdog::~TestWatchdog() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void TestWatchdog::test_started(std::string name) {
    {
        std::lock_guard lock(mutex_);
        test_ = std::move(name);
        test_start_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
}

void TestWatchdog::test_ended() {
    {
        std::lock_guard lock(mutex_);
        last_test_ = std::move(test_);
        test_.clear();
    }
    changed_.notify_all();
}

void TestWatchdog::watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        auto deadline = program_deadline_;
        if (!test_.empty()) deadline = std::min(deadline, test_start_ + limits_.per_test);
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline && !stopping_)
            fire(std::chrono::steady_clock::now());
    }
}

void TestWatchdog::fire(std::chrono::steady_clock::time_point now) {
    using seconds = std::chrono::duration<double>;
    const auto program_ran = seconds(now - program_start_).count();
    char line[768];
    if (!test_.empty()) {
        const auto ran = seconds(now - test_start_).count();
        if (now - test_start_ >= limits_.per_test)
            std::snprintf(line, sizeof line, "[crash] watchdog: %s has run %.1f s, past its limit of %lld s\n",
                          test_.c_str(), ran, static_cast<long long>(limits_.per_test.count()));
        else
            std::snprintf(line, sizeof line,
                          "[crash] watchdog: %s has run %.1f s; the program has run %.1f s, near its limit of %lld s\n",
                          test_.c_str(), ran, program_ran, static_cast<long long>(limits_.program.count()));
    } else {
        std::snprintf(line, sizeof line,
                      "[crash] watchdog: the program has run %.1f s, near its limit of %lld s, outside any test (%s%s)\n",
                      program_ran, static_cast<long long>(limits_.program.count()),
                      last_test_.empty() ? "before the first test" : "after ", last_test_.c_str());
    }
    // What the tests printed so far goes first, then the line, on both
    // streams' order as a reader of the joined output expects.
    std::fflush(stdout);
    std::fputs(line, stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace qv::testing
