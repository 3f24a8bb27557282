/*
 * Gives the controller loop its QUIC endpoints and joins that loop to authentication and sessions.
 * An endpoint comes from a locally bound port, a punched UDP socket or a TCP stream, and all three
 * paths end in wrap, which prepares it before the loop gets it. serve_controllers builds the
 * factory and the callbacks, hands them to run_controller_loop and stays suspended until that
 * finishes. The callbacks borrow parts of the host's context, so the context must outlive the
 * loop.
 */
#include "reach/host_transport.hpp"

#include <asio/this_coro.hpp>

#include "qv/net/tcpbridge.hpp"
#include "qv/signal/client.hpp"
#include "reach/host_auth.hpp"
#include "reach/lan_responder.hpp"

namespace qv::host {

namespace {

constexpr std::uint32_t bind_tries = 20;

}  // namespace

// The host only sends datagrams: any that arrive are dropped at once.
ControllerEndpointPtr QuicTransportFactory::wrap(net::QuicEndpoint quic) const {
    quic.endpoint.drop_incoming_datagrams();
    // The notice is empty when the context has no tally (see host_transports); the endpoint then
    // gets none.
    if (turned_away_) quic.endpoint.on_turned_away(turned_away_);
    return std::make_shared<QuicControllerEndpoint>(std::move(quic));
}

asio::awaitable<Result<net::Connection>> QuicControllerEndpoint::accept() {
    auto accepting = quic_.endpoint.accept();
    co_return co_await std::move(accepting);
}

void QuicControllerEndpoint::close(std::uint64_t code, std::string_view reason) { quic_.endpoint.close(code, reason); }

asio::awaitable<void> QuicControllerEndpoint::close_and_flush(std::uint64_t code, std::string_view reason,
                                                              std::chrono::milliseconds limit) {
    // An asio awaitable starts only when awaited and its frame holds `reason` as a mere view, so
    // the caller's text must live until then. From here on the flush has its own copy.
    auto flushing = quic_.endpoint.close_and_flush(code, std::string(reason), limit);
    co_await std::move(flushing);
}

std::uint16_t QuicControllerEndpoint::local_port() const { return quic_.endpoint.local_endpoint().port(); }

asio::awaitable<Result<signal::RendezvousOutcome, signal::RendezvousError>> QuicTransportFactory::rendezvous(
    std::string code) {
    using Failure = std::unexpected<signal::RendezvousError>;
    // A named server is checked against the build's pins too: a server whose
    // certificate nobody pinned is never trusted (start-up refuses one by name).
    const auto built_in = signal::built_in_signal_server();
    signal::RendezvousArgs args;
    // An explicitly named server wins over the built-in one; with neither, the rendezvous fails
    // before anything is sent.
    if (settings_.server_named) {
        args.server = *settings_.server_named;
    } else if (built_in) {
        args.server = built_in->address;
    } else {
        co_return Failure(signal::RendezvousError{Error(std::string(no_built_in_server_text)), false});
    }
    args.pins = settings_.pins;
    args.code = std::move(code);
    args.role = signal::Role::host;
    // This is the port stored when the factory was built. It does not follow an endpoint that is
    // bound to another port later.
    args.punch_port = settings_.port;
    args.wait_for_peer = std::nullopt;
    args.tcp_only = settings_.tcp;
    args.allow_relay = settings_.relay_allowed;
    auto meeting = signal::rendezvous(std::move(args));
    co_return co_await std::move(meeting);
}

asio::awaitable<Result<ControllerEndpointPtr>> QuicTransportFactory::bind_local(std::uint16_t port) {
    auto binding = net::bind_endpoint_socket(port, bind_tries, true, penalties_);
    auto bound = co_await std::move(binding);
    if (!bound) co_return std::unexpected(bound.error());
    co_return wrap(std::move(*bound));
}

Result<ControllerEndpointPtr> QuicTransportFactory::on_punched_socket(asio::ip::udp::socket socket) {
    auto made = net::make_guarded_endpoint(std::move(socket), penalties_);
    if (!made) return std::unexpected(made.error());
    return wrap(std::move(*made));
}

asio::awaitable<Result<ControllerEndpointPtr>> QuicTransportFactory::over_tcp(asio::ip::tcp::socket stream) {
    auto bridging = net::quic_over_tcp(std::move(stream), true);
    auto bridged = co_await std::move(bridging);
    if (!bridged) co_return std::unexpected(bridged.error());
    co_return wrap(std::move(bridged->quic));
}

asio::awaitable<bool> QuicTransportFactory::port_taken(std::uint16_t port) {
    asio::ip::udp::socket probe(co_await asio::this_coro::executor);
    asio::error_code ec;
    probe.open(asio::ip::udp::v4(), ec);
    if (ec) co_return false;
    // Only the two errors below count as taken; any other failure, even to open the probe, reads
    // as free. On Linux a port below 1024 without the privilege to bind it gives access_denied and
    // so counts as taken. The probe closes with this coroutine, so the answer holds for that
    // moment only and reserves nothing.
    probe.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), ec);
    co_return ec == asio::error::address_in_use || ec == asio::error::access_denied;
}

std::shared_ptr<QuicTransportFactory> host_transports(SignallingSettings settings, const AuthContext& auth) {
    net::Endpoint::TurnedAwayNotice turned_away;
    if (auth.turned_away) {
        // The notice keeps its own copy of the tally pointer, so the endpoints do not depend on
        // `auth` staying alive for it.
        turned_away = [tally = auth.turned_away](const asio::ip::address& from) { tally->note(from); };
    }
    return std::make_shared<QuicTransportFactory>(std::move(settings), source_penalties(auth.limiter),
                                                  std::move(turned_away));
}

asio::awaitable<Result<void>> serve_controllers(const HostContext& context, HostFlags& flags, HostOutput output,
                                                SessionServices session, std::function<void()> end_program,
                                                void (*name_responder_thread)()) {
    const LoopContext& loop = context.loop;
    ControllerLoopServices services;
    services.transports = host_transports(
        SignallingSettings{loop.server_explicit, loop.port(), loop.tcp, loop.relay_allowed, loop.signal_pins},
        context.auth);
    services.clock = std::make_shared<SteadyLoopClock>();
    services.output = output;
    services.spawn_lan_responder = [code_state = loop.code_state, output,
                                    name_responder_thread](std::uint16_t quic_port) {
        spawn_lan_responder(code_state, quic_port, output, name_responder_thread);
    };
    // Copied out first because `session` is moved into the run_session callback below, while
    // authentication and the loop both need this function as well.
    const auto note_in_connection_log = session.append_connection_log;
    services.authenticate = [&auth = context.auth, output, note = note_in_connection_log](
                                net::Connection connection, std::optional<asio::ip::udp::endpoint> far_end,
                                auth::Admission claim, std::function<void()> began) {
        // authenticate_controller takes `auth` and `output` by reference, and `output` lives in
        // this closure: the closure must stay in place until the awaitable has finished. `note` is
        // copied for each connection, as the callback runs many times. The empty braces keep the
        // default timings.
        return authenticate_controller(std::move(connection), far_end, auth, output, {}, std::move(claim),
                                       std::move(began), note);
    };
    services.run_session = [&context = context.session, deadline = loop.deadline, output, session = std::move(session)](
                               net::Connection connection, ControllerVisit visit) {
        // Here too `output` and `session` are passed by reference into the closure, so it must
        // outlive the running session. The deadline is a copy taken when serving began.
        return run_session(context, deadline, output, std::move(connection), std::move(visit), session);
    };
    services.end_program = std::move(end_program);
    // The same tally that the endpoints' notice writes to, so newcomers refused by an endpoint and
    // those counted by the loop add up in one place.
    services.turned_away = context.auth.turned_away;
    services.note_in_connection_log = note_in_connection_log;
    auto serving = run_controller_loop(loop, flags, std::move(services));
    co_return co_await std::move(serving);
}

}  // namespace qv::host
