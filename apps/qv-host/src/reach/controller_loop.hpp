#pragma once
// The host's controller loop: one transport attempt after another (punched
// UDP, TCP, relay or the local port), one QUIC endpoint per attempt, one
// controller per endpoint, until the tray asks the program to end or the
// run-time limit passes. What touches the network, the clock and the session
// comes in through ControllerLoopServices, so the loop's own decisions can be
// driven by a script.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "base/host_context.hpp"
#include "base/output.hpp"
#include "base/shared_state.hpp"
#include "base/turned_away.hpp"
#include "qv/core/error.hpp"
#include "qv/net/quic_connection.hpp"
#include "qv/signal/rendezvous.hpp"
#include "reach/fallback_turns.hpp"
#include "reach/host_auth.hpp"

namespace qv::host {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds loop_tick = 250ms;
inline constexpr std::chrono::milliseconds setup_retry_pause = 1000ms;
inline constexpr std::chrono::milliseconds accept_error_pause = 300ms;
// How long a host that ends waits for its goodbye to leave, so that a viewer
// still at its prompts hears why at once instead of timing out.
inline constexpr std::chrono::milliseconds goodbye_limit = 1000ms;
// A peer that met us through signalling but never completes its QUIC
// handshake would otherwise keep the host off signalling for good.
inline constexpr std::chrono::milliseconds first_handshake_limit = 15000ms;
// Why a build that names no server does not use signalling.
inline constexpr std::string_view no_built_in_server_text = "本构建没有内置信令服务器";

// The QUIC server endpoint of one attempt, as far as the loop uses it.
class ControllerEndpoint {
public:
    virtual ~ControllerEndpoint() = default;
    // The next connection whose handshake completed, or why none came.
    virtual asio::awaitable<Result<net::Connection>> accept() = 0;
    virtual void close(std::uint64_t code, std::string_view reason) = 0;
    // Closes as `close` does and returns once the closes are on the wire (or
    // `limit` passed): the program may end right after.
    virtual asio::awaitable<void> close_and_flush(std::uint64_t code, std::string_view reason,
                                                  std::chrono::milliseconds limit) {
        close(code, reason);
        (void)limit;
        co_return;
    }
    // From now on newcomers are told the host is busy at their first packet.
    virtual void refuse_newcomers() = 0;
    // The UDP port the endpoint is bound to (the LAN responder advertises it).
    virtual std::uint16_t local_port() const = 0;
};
using ControllerEndpointPtr = std::shared_ptr<ControllerEndpoint>;

// How an attempt gets its endpoint.
class TransportFactory {
public:
    virtual ~TransportFactory() = default;
    virtual asio::awaitable<Result<signal::RendezvousOutcome, signal::RendezvousError>> rendezvous(
        std::string code) = 0;
    // The local port with 20 tries.
    virtual asio::awaitable<Result<ControllerEndpointPtr>> bind_local(std::uint16_t port) = 0;
    virtual Result<ControllerEndpointPtr> on_punched_socket(asio::ip::udp::socket socket) = 0;
    virtual asio::awaitable<Result<ControllerEndpointPtr>> over_tcp(asio::ip::tcp::socket stream) = 0;
    // Asked after a set-up failed: whether something else holds the UDP port
    // (or the system keeps it), so that no attempt can get it until it is let go.
    virtual asio::awaitable<bool> port_taken(std::uint16_t port) = 0;
};

class LoopClock {
public:
    virtual ~LoopClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual asio::awaitable<void> sleep(std::chrono::milliseconds length) = 0;
};

// The runtime's timers and the monotonic clock.
class SteadyLoopClock final : public LoopClock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    asio::awaitable<void> sleep(std::chrono::milliseconds length) override;
};

struct ControllerLoopServices {
    // Shared: an abandoned set-up may still be unwinding on them.
    std::shared_ptr<TransportFactory> transports;
    std::shared_ptr<LoopClock> clock;
    HostOutput output;
    // Starts the LAN responder on the first call; later calls only tell it
    // the port the current local endpoint is bound to, or 0 once that
    // endpoint has closed or refuses newcomers at the end of a fallback's
    // turn: nobody is sent there then, so nothing is answered until the next
    // local endpoint.
    std::function<void(std::uint16_t quic_port)> spawn_lan_responder;
    // Nothing when the controller was refused (the connection is closed then).
    // `far_end` names the relay or the peer when the connection came over a
    // TCP stream, where its own address is the loopback bridge's. `claim` is
    // asked once the proof is right, before the controller is told: only the
    // first to claim the endpoint's one visit may hear that it passed.
    // `began` is called when the viewer begins the password exchange (its
    // first message).
    std::function<asio::awaitable<std::optional<ControllerVisit>>(net::Connection,
                                                                  std::optional<asio::ip::udp::endpoint> far_end,
                                                                  auth::Admission claim, std::function<void()> began)>
        authenticate;
    // An error: the session could not start (encoder or capture); it has
    // reported that itself, and the loop waits for the next controller.
    std::function<asio::awaitable<Result<void>>(net::Connection, ControllerVisit)> run_session;
    // Asks the tray window to close and gives it a moment.
    std::function<void()> end_program;
    // Strangers the authentications turned away; the loop prints their
    // summary lines on its tick while it waits for controllers, and the
    // line of the refusals during a lock-out also goes to the diagnostic log
    // and `note_in_connection_log`, as the refusals told in full do.
    std::shared_ptr<TurnedAwayTally> turned_away;
    std::function<void(std::string_view)> note_in_connection_log;
    // How long after a fallback turn's pause its connections may take to
    // begin the password exchange (tests shorten it).
    std::chrono::milliseconds fallback_grace = fallback_begin_grace;
};

// Serves controllers until the program is to end; returns success then.
asio::awaitable<Result<void>> run_controller_loop(const LoopContext& context, HostFlags& flags,
                                                  ControllerLoopServices services);

// What the host says once when its UDP port is held by something else: the
// port, that another program has it, and what the user can do.
std::string port_taken_line(std::uint16_t port);

// The error a run that never got its port ends with at its time limit.
Error port_never_held_error(std::uint16_t port);

// "等待控制端连接（UDP 47777 或服务器中继）…" and its two siblings: the relay
// is named only where signalling serves the endpoint (`signalled`), the TCP
// line only with --tcp.
std::string waiting_line(const LoopContext& context, bool signalled);

}  // namespace qv::host

namespace qv::host {

// The program's loop: the real transports (signalling as the context says,
// the build's pins), the runtime's clock, the host's authentication, the LAN
// responder and the sessions. `name_responder_thread` runs first on the
// responder's thread.
asio::awaitable<Result<void>> serve_controllers(const HostContext& context, HostFlags& flags, HostOutput output,
                                                SessionServices session, std::function<void()> end_program,
                                                void (*name_responder_thread)() = nullptr);

}  // namespace qv::host
