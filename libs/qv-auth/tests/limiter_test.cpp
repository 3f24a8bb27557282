#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv/auth/limiter.hpp"

namespace {

using namespace std::chrono_literals;
using qv::auth::AttemptLimiter;
using qv::auth::judge_proof;
using qv::auth::ProofVerdict;
using qv::auth::SharedLimiter;
using qv::auth::retry_after_seconds;

// A limiter on a clock the test moves by hand.
struct ManualClock {
    AttemptLimiter::Instant now = AttemptLimiter::Instant{} + 1000h;
    AttemptLimiter make() {
        return AttemptLimiter([this] { return now; });
    }
};

TEST(AttemptLimiter, ThirdFailureLocksFor30Seconds) {
    ManualClock clock;
    auto limiter = clock.make();
    EXPECT_EQ(limiter.record_failure(), std::nullopt);
    EXPECT_EQ(limiter.record_failure(), std::nullopt);
    EXPECT_EQ(limiter.lock_remaining(), std::nullopt);
    EXPECT_EQ(limiter.record_failure(), 30u);
    EXPECT_EQ(limiter.failures, 3u);
    EXPECT_EQ(limiter.locked_until, clock.now + 30s);
    EXPECT_EQ(limiter.lock_remaining(), AttemptLimiter::Clock::duration(30s));
}

TEST(AttemptLimiter, FailuresDuringALockAreNotCounted) {
    ManualClock clock;
    auto limiter = clock.make();
    for (int i = 0; i < 3; ++i) limiter.record_failure();
    const auto until = limiter.locked_until;
    clock.now += 29s;
    EXPECT_EQ(limiter.record_failure(), std::nullopt);
    EXPECT_EQ(limiter.failures, 3u);
    EXPECT_EQ(limiter.locked_until, until);
}

TEST(AttemptLimiter, EachFailureAfterAnExpiredLockLocksAgainForLonger) {
    ManualClock clock;
    auto limiter = clock.make();
    limiter.record_failure();
    limiter.record_failure();
    std::uint32_t lock = limiter.record_failure().value();
    const std::uint32_t expected[] = {30, 300, 300, 300, 1800, 1800};  // failures 4 to 9
    for (const std::uint32_t seconds : expected) {
        clock.now += std::chrono::seconds(lock) + 1ms;
        lock = limiter.record_failure().value();
        EXPECT_EQ(lock, seconds) << "failure " << limiter.failures;
        EXPECT_EQ(limiter.locked_until, clock.now + std::chrono::seconds(seconds));
    }
}

TEST(AttemptLimiter, LockEndsExactlyAtItsInstantAndKeepsTheCount) {
    ManualClock clock;
    auto limiter = clock.make();
    for (int i = 0; i < 3; ++i) limiter.record_failure();
    clock.now += 30s - 1ms;
    EXPECT_EQ(limiter.lock_remaining(), AttemptLimiter::Clock::duration(1ms));
    clock.now += 1ms;
    EXPECT_EQ(limiter.lock_remaining(), std::nullopt);
    EXPECT_EQ(limiter.locked_until, std::nullopt);
    EXPECT_EQ(limiter.failures, 3u);
}

TEST(AttemptLimiter, ResetStartsTheCountAgain) {
    ManualClock clock;
    auto limiter = clock.make();
    for (int i = 0; i < 5; ++i) {
        limiter.record_failure();
        clock.now += 301s;
    }
    limiter.reset();
    EXPECT_EQ(limiter.failures, 0u);
    EXPECT_EQ(limiter.locked_until, std::nullopt);
    EXPECT_EQ(limiter.record_failure(), std::nullopt);
    EXPECT_EQ(limiter.record_failure(), std::nullopt);
    EXPECT_EQ(limiter.record_failure(), 30u);
}

TEST(AttemptLimiter, CountSaturatesAtItsLargestValue) {
    ManualClock clock;
    auto limiter = clock.make();
    limiter.failures = 4294967295u;
    EXPECT_EQ(limiter.record_failure(), 1800u);
    EXPECT_EQ(limiter.failures, 4294967295u);
}

// A proof is verified only when no lock holds; a verdict during a lock
// changes nothing, a right one clears the count, a wrong one is counted.
TEST(JudgeProof, VerifiesOnlyOutsideALock) {
    AttemptLimiter::Instant now = AttemptLimiter::Instant{} + 1000h;
    SharedLimiter shared([&now] { return now; });
    int verified = 0;
    const auto proof = [&verified](bool right) {
        return [&verified, right] {
            ++verified;
            return right;
        };
    };
    using Kind = ProofVerdict::Kind;
    const struct {
        bool right;
        std::chrono::milliseconds later;
        Kind kind;
        std::uint64_t seconds;
        std::uint32_t failures_after;
        int verified_after;
    } steps[] = {
        {false, 0ms, Kind::Wrong, 0, 1, 1},      {false, 0ms, Kind::Wrong, 0, 2, 2},
        {false, 0ms, Kind::Wrong, 30, 3, 3},     {true, 500ms, Kind::Locked, 30, 3, 3},
        {false, 29000ms, Kind::Locked, 1, 3, 3}, {false, 500ms, Kind::Wrong, 30, 4, 4},
        {true, 30000ms, Kind::Right, 0, 0, 5},
    };
    for (const auto& step : steps) {
        now += step.later;
        const ProofVerdict verdict = judge_proof(shared, proof(step.right));
        EXPECT_EQ(verdict.kind, step.kind) << "proof " << verified;
        EXPECT_EQ(verdict.seconds, step.seconds) << "proof " << verified;
        EXPECT_EQ(shared.limiter.failures, step.failures_after);
        EXPECT_EQ(verified, step.verified_after);
    }
}

// Wrong proofs that arrive at once from many exchanges are judged one at a
// time: the third locks the rest out before any of them is verified, however
// long a verification takes (the real one takes a while). A judgement split
// in two holds lets another exchange in between only now and then, hence
// many rounds.
TEST(JudgeProof, WrongProofsAtOnceLockAfterTheThird) {
    constexpr int exchanges = 12;
    constexpr int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        const AttemptLimiter::Instant now = AttemptLimiter::Instant{} + 1000h;
        SharedLimiter shared([now] { return now; });
        std::mutex start_mutex;
        std::condition_variable start;
        bool go = false;
        std::atomic<int> verified{0};
        std::atomic<int> never_started{0};
        std::vector<ProofVerdict> verdicts(exchanges);
        std::vector<std::thread> threads;
        for (int i = 0; i < exchanges; ++i) {
            threads.emplace_back([&, i] {
                {
                    std::unique_lock lock(start_mutex);
                    if (!start.wait_for(lock, 10s, [&go] { return go; })) {
                        ++never_started;
                        return;
                    }
                }
                verdicts[i] = judge_proof(shared, [&verified] {
                    ++verified;
                    std::this_thread::sleep_for(1ms);
                    return false;
                });
            });
        }
        {
            std::lock_guard lock(start_mutex);
            go = true;
        }
        start.notify_all();
        for (auto& thread : threads) thread.join();
        ASSERT_EQ(never_started, 0) << "exchanges that waited 10 s for the start and never saw it";

        int wrong = 0, locked = 0, locks_started = 0;
        for (const ProofVerdict& verdict : verdicts) {
            if (verdict.kind == ProofVerdict::Kind::Wrong) ++wrong;
            if (verdict.kind == ProofVerdict::Kind::Locked) ++locked;
            if (verdict.kind == ProofVerdict::Kind::Wrong && verdict.seconds == 30) ++locks_started;
        }
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(verified, 3) << "proofs verified";
        ASSERT_EQ(wrong, 3);
        ASSERT_EQ(locked, exchanges - 3);
        ASSERT_EQ(locks_started, 1) << "verdicts that started the 30 s lock";
        ASSERT_EQ(shared.limiter.failures, 3u);
        ASSERT_EQ(shared.limiter.locked_until, now + 30s);
    }
}

TEST(RetryAfter, WholeMillisecondsRoundedUpToSeconds) {
    EXPECT_EQ(retry_after_seconds(1ms), 1u);
    EXPECT_EQ(retry_after_seconds(400us), 1u);
    EXPECT_EQ(retry_after_seconds(29500ms), 30u);
    EXPECT_EQ(retry_after_seconds(29000500us), 29u);
    EXPECT_EQ(retry_after_seconds(30s), 30u);
    EXPECT_EQ(retry_after_seconds(30001ms), 31u);
    EXPECT_EQ(retry_after_seconds(0ms), 1u);
}

}  // namespace
