#pragma once
// A token bucket: `rate` tokens a second, at most `burst` saved up. Time is
// passed in, so that tests drive it with a clock of their own. Not
// synchronised: its owner guards it.
#include <chrono>
#include <cstdint>

namespace qv::signal_server {

class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    // Starts full at `now`.
    TokenBucket(double rate, double burst, Clock::time_point now);

    // Takes `amount` if that many tokens are there; else takes nothing.
    bool try_take(double amount, Clock::time_point now);

    // Takes `amount` whether or not it is there, going into debt, and returns
    // how long until the debt is paid (zero when there was enough). Later
    // takers queue behind earlier ones: the rate holds however many share it.
    Clock::duration take(double amount, Clock::time_point now);

    // How long until the bucket is out of debt (zero when it is not).
    Clock::duration debt_time(Clock::time_point now);

    double rate() const { return rate_; }

private:
    void refill(Clock::time_point now);

    double rate_;
    double burst_;
    double tokens_;
    Clock::time_point last_;
};

}  // namespace qv::signal_server
