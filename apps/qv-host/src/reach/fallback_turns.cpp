#include "reach/fallback_turns.hpp"

#include <algorithm>

namespace qv::host {

SignallingEnd signalling_end(const signal::RendezvousError& error) {
    return error.paired ? SignallingEnd::FailedAfterPairing : SignallingEnd::ServerFailed;
}

std::chrono::milliseconds FallbackPauses::after(SignallingEnd end) {
    if (end != SignallingEnd::ServerFailed) {
        server_failures_ = 0;
        return fallback_wait_first;
    }
    std::chrono::milliseconds wait = fallback_wait_first;
    for (int i = 0; i < server_failures_ && wait < fallback_wait_longest; ++i) wait *= 2;
    ++server_failures_;
    return std::min(wait, fallback_wait_longest);
}

LanTurn::Step LanTurn::look(std::chrono::steady_clock::time_point now, std::span<const Exchange> under_way) {
    if (!waited_for_) {
        if (now - since_ < pause_) return Step::Serve;
        waited_for_.emplace();
        for (const Exchange& exchange : under_way) {
            if (exchange.begun) waited_for_->push_back(exchange.id);
        }
    }
    std::erase_if(*waited_for_, [&](std::uint64_t id) {
        return std::ranges::none_of(under_way, [id](const Exchange& exchange) { return exchange.id == id; });
    });
    return waited_for_->empty() ? Step::Over : Step::Closing;
}

}  // namespace qv::host
