#pragma once
// The local network's turns in place of the built-in signalling server: how
// long each lasts, and when the host leaves one to register again.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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

// One turn of the local network after a fallback. While its pause lasts the
// host serves whoever comes; then newcomers are refused as busy and only the
// exchanges begun by then are waited for, so that strangers who begin one
// after another hold the host at most one exchange's limits past its pause.
class LanTurn {
public:
    LanTurn(std::chrono::steady_clock::time_point since, std::chrono::milliseconds pause)
        : since_(since), pause_(pause) {}

    // An authentication under way, and whether its viewer began the exchange.
    struct Exchange {
        std::uint64_t id = 0;
        bool begun = false;
    };
    enum class Step {
        Serve,    // the pause lasts
        Closing,  // newcomers are refused; the exchanges begun in time go on
        Over,     // back to signalling
    };
    Step look(std::chrono::steady_clock::time_point now, std::span<const Exchange> under_way);

    std::chrono::milliseconds pause() const { return pause_; }

private:
    std::chrono::steady_clock::time_point since_;
    std::chrono::milliseconds pause_;
    // The exchanges waited for, from the end of the pause on.
    std::optional<std::vector<std::uint64_t>> waited_for_;
};

}  // namespace qv::host
