#pragma once
// The host's count of wrong password proofs and the lock-out it earns. One
// limiter serves the whole process and lives in memory only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace qv::auth {

class AttemptLimiter {
public:
    using Clock = std::chrono::steady_clock;
    using Instant = Clock::time_point;
    // Where the limiter reads the current instant; the host uses the steady clock.
    using NowSource = std::function<Instant()>;

    explicit AttemptLimiter(NowSource now = Clock::now) : now_(std::move(now)) {}

    // The time left of a lock in force, or nothing (an expired lock is cleared).
    std::optional<Clock::duration> lock_remaining();

    // Counts a wrong proof and returns the seconds of the lock-out it started,
    // if any. A failure while locked is not counted.
    std::optional<std::uint32_t> record_failure();

    // After a correct proof: no lock, no failures.
    void reset();

    // While set and in the future, no challenge is issued.
    std::optional<Instant> locked_until;
    // Wrong proofs since the last correct one; saturates.
    std::uint32_t failures = 0;

private:
    NowSource now_;
};

// A remaining lock time as the whole seconds shown to the viewer: whole
// milliseconds (the rest dropped), then rounded up to seconds, at least 1.
std::uint64_t retry_after_seconds(AttemptLimiter::Clock::duration remaining);

// The host's one limiter behind the lock that every authentication takes
// briefly, never across a wait on the network.
struct SharedLimiter {
    explicit SharedLimiter(AttemptLimiter::NowSource now = AttemptLimiter::Clock::now) : limiter(std::move(now)) {}

    std::mutex mutex;
    AttemptLimiter limiter;
};

// What became of one proof.
struct ProofVerdict {
    enum class Kind {
        Locked,  // a lock held when it came: not verified, not counted
        Right,   // verified: no lock, no failures any more
        Wrong,   // counted
    };
    Kind kind = Kind::Locked;
    // Locked: the wait shown to the viewer (whole seconds, at least 1).
    // Wrong: the lock-out it started, 0 when none.
    std::uint64_t seconds = 0;
    // Wrong: the count of wrong proofs after this one.
    std::uint32_t failures = 0;
};

// Judges a proof in one hold of the limiter's lock: the lock in force is
// asked, the proof verified (`proof_is_right`, called only when no lock
// holds) and counted or the count cleared, so that however many exchanges
// wait for their proofs, none is verified during a lock and the third wrong
// one in a row locks the rest out.
ProofVerdict judge_proof(SharedLimiter& shared, const std::function<bool()>& proof_is_right);

}  // namespace qv::auth
