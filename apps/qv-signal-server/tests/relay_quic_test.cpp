// A QUIC connection between the clients' own relay hand-shake and bridge,
// through the relay: the first frame follows the line at once, and a stream
// larger than the relay's buffers and burst crosses both ways.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "qv/net/tcpbridge.hpp"
#include "qv/signal/rendezvous.hpp"
#include "qv/testing/run_task.hpp"
#include "relay_fixture.hpp"
#include "tcpbridge_fixture.hpp"

namespace qv::signal_server::testing {
namespace {

using namespace asio::experimental::awaitable_operators;
using qv::net::Connection;
using qv::net::QuicOverTcp;

// Sends a QUIC connection through the relay and checks that a large body is echoed back unchanged.
// relayed_quic() builds one side: it makes the relay hand-shake with the token, then bridges QUIC
// over the stream it got, and records a failure and returns nullopt if either step fails. The test
// runs it to its end for the host before starting the viewer, so neither step may wait for the
// partner. After that the two endpoints connect and exchange the body, while the relay works on
// RelayServer's own thread.
asio::awaitable<std::optional<QuicOverTcp>> relayed_quic(std::string server, std::string token,
                                                          qv::signal::Role role) {
    auto relay = co_await qv::signal::relay_connect(std::move(server), std::move(token), role, 5000ms);
    if (!relay) {
        ADD_FAILURE() << relay.error().display();
        co_return std::nullopt;
    }
    auto quic = co_await qv::net::quic_over_tcp(std::move(relay->stream), role == qv::signal::Role::host);
    if (!quic) {
        ADD_FAILURE() << quic.error().display();
        co_return std::nullopt;
    }
    co_return std::move(*quic);
}

TEST(RelayQuic, AViewerReachesAHostThroughTheRelay) {
    auto limits = roomy_limits();
    limits.buffer_bytes = 4096;  // many reads and writes per direction
    RelayServer server(limits, FirstRead::available);
    const auto token = server.token();
    qv::net::testing::BridgeIo clients;
    auto host = clients.run(relayed_quic(server.address(), token, qv::signal::Role::host));
    auto viewer = clients.run(relayed_quic(server.address(), token, qv::signal::Role::viewer));
    ASSERT_TRUE(host && viewer);

    auto accepting = host->quic.endpoint.accept();
    auto connecting = viewer->quic.endpoint.connect(viewer->bridge_address, std::string(qv::net::quic_server_name),
                                                    std::chrono::steady_clock::now() + 20s);
    auto [accepted, connected] = clients.run(
        [](auto a, auto c) -> asio::awaitable<std::pair<Result<Connection>, Result<Connection, qv::net::ConnectError>>> {
            // Accept and connect must run together, since each needs the other side to make
            // progress; awaiting them in turn would leave the first without a partner.
            auto both = std::move(a) && std::move(c);
            auto [x, y] = co_await std::move(both);
            co_return std::pair{std::move(x), std::move(y)};
        }(std::move(accepting), std::move(connecting)));
    ASSERT_TRUE(accepted) << accepted.error().display();
    ASSERT_TRUE(connected) << connected.error().error.display();

    // At 4096 bytes a buffer, 300,000 bytes take at least 74 reads in each direction.
    Bytes request(300000);
    for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i * 13);
    // The echo is spawned before the request is run, so it is there to answer while ask_stream
    // waits for its bytes.
    auto echoing = asio::co_spawn(clients.io, qv::net::testing::echo_stream(*accepted), asio::use_future);
    EXPECT_EQ(clients.run(qv::net::testing::ask_stream(*connected, request)), request);
    EXPECT_EQ(echoing.get(), request);
    EXPECT_EQ(server.service().counters().relays_opened, 1u);
    connected->close(0, "bye");
}

}  // namespace
}  // namespace qv::signal_server::testing
