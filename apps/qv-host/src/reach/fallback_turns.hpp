#pragma once
// The local network's turns in place of the built-in signalling server: how
// long each lasts.
#include <chrono>

#include "qv/signal/rendezvous.hpp"

namespace qv::host {

using namespace std::chrono_literals;

// How long the local network stands in for the built-in server before
// signalling is tried again: doubled after each failure of the server in a
// row, so that a server that stays down is asked about once a minute at most.
inline constexpr std::chrono::milliseconds fallback_wait_first = 5000ms;
inline constexpr std::chrono::milliseconds fallback_wait_longest = 60000ms;

// How an attempt's rendezvous ended, as far as the pauses go.
enum class SignallingEnd {
    ServerFailed,        // unreachable, or it would not register the host
    FailedAfterPairing,  // the viewer left, no path (a TCP punch failure too), a relay that timed out
    Met,                 // a path to the viewer
};

SignallingEnd signalling_end(const signal::RendezvousError& error);

// The server's failures in a row. A server that paired the host with a
// viewer works, whatever failed after that: the count starts again.
class FallbackPauses {
public:
    // Counts how an attempt's rendezvous ended; the pause of the local
    // network's turn when the attempt falls back on it.
    std::chrono::milliseconds after(SignallingEnd end);

private:
    int server_failures_ = 0;
};

}  // namespace qv::host
