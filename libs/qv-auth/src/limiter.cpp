#include "qv/auth/limiter.hpp"

#include <algorithm>
#include <limits>

namespace qv::auth {

namespace {

std::uint32_t lock_seconds_for(std::uint32_t failures) {
    if (failures >= 8) return 1800;
    if (failures >= 5) return 300;
    return 30;
}

}  // namespace

std::optional<AttemptLimiter::Clock::duration> AttemptLimiter::lock_remaining() {
    if (!locked_until) return std::nullopt;
    const Instant now = now_();
    if (*locked_until > now) return *locked_until - now;
    locked_until.reset();
    return std::nullopt;
}

std::optional<std::uint32_t> AttemptLimiter::record_failure() {
    const Instant now = now_();
    if (locked_until) {
        if (*locked_until > now) return std::nullopt;
        locked_until.reset();
    }
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
    if (failures < 3) return std::nullopt;
    const std::uint32_t seconds = lock_seconds_for(failures);
    locked_until = now + std::chrono::seconds(seconds);
    return seconds;
}

void AttemptLimiter::reset() {
    failures = 0;
    locked_until.reset();
}

ProofVerdict judge_proof(SharedLimiter& shared, const std::function<bool()>& proof_is_right) {
    std::lock_guard lock(shared.mutex);
    AttemptLimiter& limiter = shared.limiter;
    if (const auto remaining = limiter.lock_remaining()) {
        return ProofVerdict{ProofVerdict::Kind::Locked, retry_after_seconds(*remaining), limiter.failures};
    }
    if (proof_is_right()) {
        limiter.reset();
        return ProofVerdict{ProofVerdict::Kind::Right, 0, 0};
    }
    const auto lock_seconds = limiter.record_failure();
    return ProofVerdict{ProofVerdict::Kind::Wrong, lock_seconds.value_or(0), limiter.failures};
}

std::uint64_t retry_after_seconds(AttemptLimiter::Clock::duration remaining) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
    if (millis <= 0) return 1;
    const auto whole = static_cast<std::uint64_t>(millis);
    return std::max<std::uint64_t>(1, (whole + 999) / 1000);
}

}  // namespace qv::auth
