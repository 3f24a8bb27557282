/*
 * Keeps tokens in a map that claims look up and a queue, in issue order, that bounds their number
 * and finds the expired ones. Issuing adds to both, the claim that completes a pair erases only
 * the map entry, and expiry clears both. Each public call drops expired tokens first, under the
 * mutex, so no timer is needed.
 */
#include "relay/relay_tokens.hpp"

#include <array>
#include <cstdint>

#include "qv/auth/crypto.hpp"
#include "qv/auth/hex.hpp"

namespace qv::signal_server {

RelayTokens::RelayTokens(const limits::RelayLimits& limits, NowSource now) : limits_(limits), now_(std::move(now)) {}

void RelayTokens::forget_expired(Clock::time_point now) {
    while (!by_expiry_.empty() && by_expiry_.front().first <= now) {
        // A spent token has already left the map; erasing by key then does nothing.
        entries_.erase(by_expiry_.front().second);
        by_expiry_.pop_front();
    }
}

std::optional<std::string> RelayTokens::issue() {
    std::array<std::uint8_t, 16> random{};
    qv::auth::secure_random(random);
    std::string token = qv::auth::hex_encode(random);

    const auto now = now_();
    std::lock_guard lock(mutex_);
    forget_expired(now);
    // Spent tokens stay counted until they would have expired: the count is
    // then what the memory holds, however fast tokens are spent.
    if (by_expiry_.size() >= limits_.tokens_live) return std::nullopt;
    const auto expires = now + limits_.token_lifetime;
    entries_.emplace(token, Entry{expires});
    by_expiry_.emplace_back(expires, token);
    return token;
}

RelayTokens::Claim RelayTokens::claim(std::string_view token, RelayRole role) {
    const auto now = now_();
    std::lock_guard lock(mutex_);
    forget_expired(now);
    const auto it = entries_.find(std::string(token));
    if (it == entries_.end()) return Claim::unknown;
    bool& came = role == RelayRole::host ? it->second.host : it->second.viewer;
    if (came) return Claim::role_taken;
    came = true;
    // From here a further claim of either role gets unknown, not role_taken.
    if (it->second.host && it->second.viewer) entries_.erase(it);
    return Claim::accepted;
}

std::size_t RelayTokens::live() {
    const auto now = now_();
    std::lock_guard lock(mutex_);
    forget_expired(now);
    return by_expiry_.size();
}

}  // namespace qv::signal_server
