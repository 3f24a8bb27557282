#pragma once
// The real transports of the controller loop: the rendezvous through the
// signalling server, the local port, and QUIC endpoints on what they yield.
#include <memory>
#include <vector>

#include "base/host_context.hpp"
#include "qv/net/quic_endpoint.hpp"
#include "reach/controller_loop.hpp"

namespace qv::host {

// One QUIC server endpoint (over UDP, or over TCP through the loopback bridge).
class QuicControllerEndpoint final : public ControllerEndpoint {
public:
    explicit QuicControllerEndpoint(net::QuicEndpoint quic) : quic_(std::move(quic)) {}
    asio::awaitable<Result<net::Connection>> accept() override;
    void close(std::uint64_t code, std::string_view reason) override;
    asio::awaitable<void> close_and_flush(std::uint64_t code, std::string_view reason,
                                          std::chrono::milliseconds limit) override;
    void refuse_newcomers() override { quic_.endpoint.refuse_newcomers(); }
    std::uint16_t local_port() const override;
    net::EndpointStats stats() const { return quic_.endpoint.stats(); }

private:
    net::QuicEndpoint quic_;
};

struct SignallingSettings {
    std::optional<std::string> server_named;  // --server or QV_SIGNAL
    std::uint16_t port = 0;                   // the host's QUIC port, punched from
    bool tcp = false;
    bool relay_allowed = true;
    std::vector<std::string> pins;  // the server certificate's accepted digests
};

// The endpoints on the listening port and on punched sockets are guarded
// (see net::make_guarded_endpoint) and share one table of penalties, which
// lives as long as the factory: an address keeps its penalty from one
// attempt's endpoint to the next. An endpoint over a TCP stream hears only
// the peer at the stream's far end, through the loopback bridge.
// Every endpoint it makes tells `turned_away` of the newcomers it turns away
// by itself (see net::Endpoint::on_turned_away).
class QuicTransportFactory final : public TransportFactory {
public:
    explicit QuicTransportFactory(
        SignallingSettings settings,
        std::shared_ptr<net::SourcePenalties> penalties = std::make_shared<net::SourcePenalties>(),
        net::Endpoint::TurnedAwayNotice turned_away = {})
        : settings_(std::move(settings)), penalties_(std::move(penalties)), turned_away_(std::move(turned_away)) {}
    asio::awaitable<Result<signal::RendezvousOutcome, signal::RendezvousError>> rendezvous(std::string code) override;
    asio::awaitable<Result<ControllerEndpointPtr>> bind_local(std::uint16_t port) override;
    Result<ControllerEndpointPtr> on_punched_socket(asio::ip::udp::socket socket) override;
    asio::awaitable<Result<ControllerEndpointPtr>> over_tcp(asio::ip::tcp::socket stream) override;
    // A bind of the port on every address, as the set-ups make it, refused
    // as in use (or, on Windows, as forbidden: another program holds it
    // exclusively, or the system reserves it).
    asio::awaitable<bool> port_taken(std::uint16_t port) override;

private:
    ControllerEndpointPtr wrap(net::QuicEndpoint quic) const;

    SignallingSettings settings_;
    std::shared_ptr<net::SourcePenalties> penalties_;
    net::Endpoint::TurnedAwayNotice turned_away_;
};

// The program's transports: its endpoints share one table of penalties,
// waived during a lock-out of `auth`'s limiter (see source_penalties), and
// count in `auth`'s tally every newcomer they turn away by themselves.
std::shared_ptr<QuicTransportFactory> host_transports(SignallingSettings settings, const AuthContext& auth);

}  // namespace qv::host
