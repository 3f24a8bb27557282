#pragma once
// Relay tokens: random, good for one relay (one host and one viewer
// hand-shake) within their lifetime, bounded in number. Safe from any thread.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "limits/server_limits.hpp"
#include "relay/relay_line.hpp"

namespace qv::signal_server {

class RelayTokens {
public:
    using Clock = std::chrono::steady_clock;
    using NowSource = std::function<Clock::time_point()>;

    explicit RelayTokens(const limits::RelayLimits& limits = {}, NowSource now = Clock::now);

    // 32 hex digits from the system's secure random source; nothing while
    // tokens_live tokens are live.
    std::optional<std::string> issue();

    enum class Claim {
        accepted,
        unknown,     // never issued, expired, or both roles already came
        role_taken,  // this role already came with this token
    };
    // A hand-shake of `role` presents `token`. Once both roles came the token
    // is spent.
    Claim claim(std::string_view token, RelayRole role);

    std::size_t live();

private:
    struct Entry {
        Clock::time_point expires;
        bool host = false;
        bool viewer = false;
    };
    void forget_expired(Clock::time_point now);

    limits::RelayLimits limits_;
    NowSource now_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::deque<std::pair<Clock::time_point, std::string>> by_expiry_;  // issue order is expiry order
};

}  // namespace qv::signal_server
