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

// How long, from the end of a turn's pause, a viewer that connected within
// it may take to begin the password exchange: its user answers the
// first-sight box and types the password before the viewer says anything.
inline constexpr std::chrono::milliseconds fallback_begin_grace = 30000ms;

// One turn of the local network after a fallback. While its pause lasts the
// host serves whoever comes. Then newcomers are refused; the connections of
// the pause have the grace to begin the exchange, and those begun in time
// are waited for. Strangers who connect within the pause and begin at the
// grace's last moment therefore hold the host at most the pause, the grace
// and one exchange's limits (two messages and a refusal's linger).
class LanTurn {
public:
    LanTurn(std::chrono::steady_clock::time_point since, std::chrono::milliseconds pause,
            std::chrono::milliseconds grace = fallback_begin_grace)
        : since_(since), pause_(pause), grace_(grace) {}

    // An authentication under way, and whether its viewer began the exchange.
    struct Exchange {
        std::uint64_t id = 0;
        bool begun = false;
    };
    enum class Step {
        Serve,    // the pause lasts
        Closing,  // newcomers are refused; the connections of the pause go on
        Over,     // back to signalling
    };
    struct Verdict {
        Step step = Step::Serve;
        // Connected within the pause and still silent when the grace ran
        // out: to be cut off now (each is named once).
        std::vector<std::uint64_t> cut_off;
    };
    Verdict look(std::chrono::steady_clock::time_point now, std::span<const Exchange> under_way);

    std::chrono::milliseconds pause() const { return pause_; }
    std::chrono::milliseconds grace() const { return grace_; }

private:
    // From the end of the pause on: who is waited for.
    struct Waiting {
        std::vector<std::uint64_t> begun;   // until their exchanges end
        std::vector<std::uint64_t> silent;  // until they begin, or the grace runs out
    };

    std::chrono::steady_clock::time_point since_;
    std::chrono::milliseconds pause_;
    std::chrono::milliseconds grace_;
    std::optional<Waiting> waiting_;
};

}  // namespace qv::host
