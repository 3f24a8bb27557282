/*
 * Keeps a token count that is brought up to date only when it is used: there is no timer, and
 * every take or question first credits the time since the last one. take may push the count below
 * zero; the debt divided by the rate is then the wait.
 */
#include "limits/token_bucket.hpp"

#include <algorithm>
#include <cmath>

namespace qv::signal_server {

// A rate of zero, below zero or NaN becomes 1.0, so debt_time never divides by zero.
TokenBucket::TokenBucket(double rate, double burst, Clock::time_point now)
    : rate_(rate > 0 ? rate : 1.0), burst_(std::max(burst, 0.0)), tokens_(burst_), last_(now) {}

void TokenBucket::refill(Clock::time_point now) {
    // A clock that stepped back adds nothing.
    if (now <= last_) return;
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
    last_ = now;
}

bool TokenBucket::try_take(double amount, Clock::time_point now) {
    refill(now);
    if (tokens_ < amount) return false;
    tokens_ -= amount;
    return true;
}

TokenBucket::Clock::duration TokenBucket::take(double amount, Clock::time_point now) {
    refill(now);
    tokens_ -= amount;
    return debt_time(now);
}

TokenBucket::Clock::duration TokenBucket::debt_time(Clock::time_point now) {
    refill(now);
    if (tokens_ >= 0) return Clock::duration::zero();
    // With a rate of 100 and tokens_ at -50 the wait is 0.5 s.
    const auto seconds = std::chrono::duration<double>(-tokens_ / rate_);
    // Rounded up, so that waiting this long always pays the debt.
    return std::chrono::ceil<Clock::duration>(seconds);
}

}  // namespace qv::signal_server
