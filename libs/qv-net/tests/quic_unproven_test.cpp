// Incoming connections that have proved nothing yet: how many a server
// endpoint keeps, which one gives way to a newcomer, and how long each may
// take for its handshake and for its proof, whatever the peer does.
#include <algorithm>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "quic_test_support.hpp"
#include "qv/net/close_codes.hpp"
#include "qv/net/quic_endpoint.hpp"
#include "qv/testing/hostile_quic.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using testing::QuicFixture;

bool within(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

bool closed_busy(const Connection& connection) {
    const auto reason = connection.close_reason();
    return reason && reason->kind == CloseReason::Kind::PeerApplication && reason->code == close_code_busy &&
           reason->reason == close_reason_busy;
}

class QuicUnproven : public QuicFixture {
protected:
    void SetUp() override {
        install_server_identity(testing::test_identity());
        server = make(true);
        client = make(false);
    }

    detail::EndpointImpl& server_impl() { return *detail::EndpointImpl::impl_of(server.endpoint); }
    std::size_t unproven() const { return server.endpoint.stats().unproven_connections; }

    Connection connect_from(QuicEndpoint& from, const asio::ip::udp::endpoint& to) {
        auto connected = run(from.endpoint.connect(to, std::string(quic_server_name), in(10s)));
        EXPECT_TRUE(connected) << (connected ? "" : connected.error().error.display());
        return connected ? *connected : Connection{};
    }
    Connection connect_client() { return connect_from(client, server.endpoint.local_endpoint()); }
    Connection accept_server() {
        auto accepted = run(server.endpoint.accept());
        EXPECT_TRUE(accepted) << (accepted ? "" : accepted.error().display());
        return accepted ? *accepted : Connection{};
    }
    QuicEndpoint client_on(const char* address) {
        asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address_v4(address), 0));
        auto made = make_endpoint(std::move(socket), false);
        if (!made) throw std::runtime_error(made.error().display());
        return std::move(*made);
    }

    QuicEndpoint server;
    QuicEndpoint client;
};

// A full cap turns nobody away for good: each newcomer (its address proved by
// a Retry) takes the place of the oldest unproven connection, claimed or not;
// a connection marked proven no longer counts and is never the one to go.
TEST_F(QuicUnproven, FullCapMakesTheOldestUnprovenGiveWay) {
    std::vector<Connection> kept;
    kept.push_back(connect_client());
    Connection proven = accept_server();  // the first one, which the host lets in
    proven.mark_proven();
    ASSERT_TRUE(within([&] { return unproven() == 0; }));
    for (std::size_t i = 1; i < max_waiting_connections; ++i) kept.push_back(connect_client());
    EXPECT_EQ(unproven(), max_waiting_connections - 1);

    kept.push_back(connect_client());  // fills the cap again
    kept.push_back(connect_client());  // the oldest unproven (the second) gives way
    kept.push_back(connect_client());  // and then the third
    EXPECT_TRUE(within([&] { return closed_busy(kept[1]) && closed_busy(kept[2]); }));
    EXPECT_EQ(unproven(), max_waiting_connections);
    for (std::size_t i : {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{5}, std::size_t{6}}) {
        EXPECT_EQ(kept[i].close_reason(), std::nullopt) << "connection " << i;
    }
    EXPECT_EQ(proven.close_reason(), std::nullopt);
}

// Initials that never lead anywhere (forged, or from a peer that ignores the
// answers) hold at most one place, and only for the handshake limit, however
// often they come: once a connection waits, a newcomer must answer a Retry.
TEST_F(QuicUnproven, InitialsThatGoNowhereHoldAtMostOnePlaceForTheHandshakeLimit) {
    server_impl().handshake_limit = 1s;
    qv::testing::HostilePeers hostile(io.get_executor(), server.endpoint.local_endpoint(),
                                  asio::ip::make_address_v4("127.0.0.1"), qv::testing::HostileMode::initials_only, 8);
    std::size_t most = 0;
    const auto until = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < until) {
        most = std::max(most, unproven());
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(hostile.attempts(), 8u);
    EXPECT_EQ(hostile.handshakes(), 0u);
    EXPECT_EQ(most, 1u) << "one Initial on an idle endpoint gets in, nothing more";

    // A real client still gets in, and after that no Initial of theirs does.
    Connection real = connect_client();
    std::size_t later = 0;
    for (int i = 0; i < 200; ++i) {
        later = std::max(later, unproven());
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(later, 2u);
    EXPECT_EQ(real.close_reason(), std::nullopt);
    hostile.stop();
    EXPECT_TRUE(within([&] { return unproven() == 1; }, 5s)) << "the handshake limit ended their last one";
}

// Nothing keeps an unproven connection past the proof limit: one nobody
// claimed is turned away as busy, one the application was checking as
// refused; one marked proven stays.
TEST_F(QuicUnproven, ProofLimitClosesWhatWasNotProvenInTime) {
    server_impl().proof_limit = 1500ms;
    Connection checked = connect_client();
    Connection proven = connect_client();
    Connection unclaimed = connect_client();
    Connection checked_host = accept_server();
    Connection proven_host = accept_server();
    proven_host.mark_proven();

    ASSERT_TRUE(within([&] { return unclaimed.close_reason() && checked.close_reason(); }, 5s));
    EXPECT_TRUE(closed_busy(unclaimed));
    const auto refused = *checked.close_reason();
    EXPECT_EQ(refused.kind, CloseReason::Kind::PeerApplication);
    EXPECT_EQ(refused.code, close_code_auth_failed);
    EXPECT_EQ(refused.reason, close_reason_auth_failed);
    EXPECT_EQ(proven.close_reason(), std::nullopt) << "kept alive by keep-alive, no limit";
    EXPECT_EQ(unproven(), 0u);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(proven.close_reason(), std::nullopt);
}

// Whether a datagram sent from a socket bound to `source` arrives from that
// address: under Wine every loopback peer arrives as 127.0.0.1.
bool loopback_keeps_its_source(const char* source) {
    asio::io_context io;
    asio::ip::udp::socket receiver(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    asio::ip::udp::socket sender(io, {asio::ip::make_address_v4(source), 0});
    const char sent = 1;
    sender.send_to(asio::buffer(&sent, 1), receiver.local_endpoint());
    char got = 0;
    asio::ip::udp::endpoint from;
    receiver.receive_from(asio::buffer(&got, 1), from);
    return from.address() == asio::ip::make_address_v4(source);
}

// A listening endpoint keeps one unproven connection per source address: a
// newer one from the same address takes its place, other addresses keep theirs.
TEST_F(QuicUnproven, ListeningEndpointKeepsOneUnprovenPerAddress) {
    if (!loopback_keeps_its_source("127.0.0.2")) {
        GTEST_SKIP() << "this system gives every loopback peer the address 127.0.0.1, so two addresses cannot be had here";
    }
    auto bound = run(bind_endpoint_socket(0, 1, true));
    ASSERT_TRUE(bound) << bound.error().display();
    const asio::ip::udp::endpoint listening(asio::ip::make_address_v4("127.0.0.1"), bound->endpoint.local_endpoint().port());
    QuicEndpoint elsewhere = client_on("127.0.0.2");

    Connection first = connect_from(client, listening);
    Connection other = connect_from(elsewhere, listening);
    Connection second = connect_from(client, listening);
    // Turned away as busy; when our side had not seen its handshake end yet
    // (a loaded machine), the close travels as a transport APPLICATION_ERROR.
    EXPECT_TRUE(within([&] {
        const auto reason = first.close_reason();
        return closed_busy(first) ||
               (reason && reason->kind == CloseReason::Kind::PeerTransport && reason->code == 0xc);
    })) << (first.close_reason() ? first.close_reason()->display() : "open");
    EXPECT_EQ(other.close_reason(), std::nullopt);
    EXPECT_EQ(second.close_reason(), std::nullopt);
    EXPECT_EQ(bound->endpoint.stats().unproven_connections, 2u);
}

}  // namespace
}  // namespace qv::net
