// Tests for the watchdog rows of test_runs.sh, built with the real test main
// (libs/qv-testing/src/test_main.cpp) natively and for Windows: one that
// blocks for ever, one that is slow but ends under its limit. The limits come
// from the fixture's own limits source, as qv_add_test writes it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

TEST(Hang, WaitsForAWakeUpThatNeverComes) {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    never.wait(lock, [] { return false; });
}

TEST(Slow, EndsUnderItsLimit) {
    std::this_thread::sleep_for(std::chrono::seconds{2});
    SUCCEED();
}
