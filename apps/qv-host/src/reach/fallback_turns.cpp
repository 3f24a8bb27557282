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

}  // namespace qv::host
