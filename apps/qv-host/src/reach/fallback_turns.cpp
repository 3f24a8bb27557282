/*
 * Turns a rendezvous result into the length of the local network's turn and decides, each time
 * look is called, whether that turn goes on.
 */
#include "reach/fallback_turns.hpp"

#include <algorithm>
#include <utility>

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
    // Four earlier failures give 5, 10, 20, 40, 80 s, cut to 60 below; stopping there keeps a long
    // run from overflowing.
    for (int i = 0; i < server_failures_ && wait < fallback_wait_longest; ++i) wait *= 2;
    ++server_failures_;
    return std::min(wait, fallback_wait_longest);
}

LanTurn::Verdict LanTurn::look(std::chrono::steady_clock::time_point now, std::span<const Exchange> under_way) {
    if (!waiting_) {
        if (now - since_ < pause_) return {Step::Serve, {}};
        // Filled once, at the first look past the pause; exchanges that appear later are not
        // waited for.
        waiting_.emplace();
        for (const Exchange& exchange : under_way) {
            (exchange.begun ? waiting_->begun : waiting_->silent).push_back(exchange.id);
        }
    }
    const auto find = [&](std::uint64_t id) {
        return std::ranges::find_if(under_way, [id](const Exchange& exchange) { return exchange.id == id; });
    };
    std::erase_if(waiting_->begun, [&](std::uint64_t id) { return find(id) == under_way.end(); });
    // Must precede the grace check, so that a viewer that began since the last look is not cut
    // off.
    std::erase_if(waiting_->silent, [&](std::uint64_t id) {
        const auto exchange = find(id);
        if (exchange == under_way.end()) return true;
        if (!exchange->begun) return false;
        waiting_->begun.push_back(id);
        return true;
    });
    Verdict verdict;
    // Emptying the list lets this same verdict be Over if no begun exchange remains.
    if (now - since_ >= pause_ + grace_) verdict.cut_off = std::exchange(waiting_->silent, {});
    verdict.step = waiting_->begun.empty() && waiting_->silent.empty() ? Step::Over : Step::Closing;
    return verdict;
}

}  // namespace qv::host
