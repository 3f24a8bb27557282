// QUIC through two bridges joined by a loopback TCP connection.
#include <optional>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "qv/net/tcpbridge.hpp"
#include "qv/testing/run_task.hpp"
#include "tcpbridge_fixture.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using qv::testing::read_to_end;

class QuicOverTcpTest : public ::testing::Test, protected testing::BridgeIo {
protected:
    QuicOverTcp bridge(asio::ip::tcp::socket stream, bool is_server) {
        auto made = run(quic_over_tcp(std::move(stream), is_server));
        if (!made) throw std::runtime_error(made.error().display());
        return std::move(*made);
    }
};

asio::awaitable<std::pair<Result<Connection>, Result<Connection, ConnectError>>> handshake(QuicOverTcp& server,
                                                                                           QuicOverTcp& client) {
    auto accepting = server.quic.endpoint.accept();
    auto connecting =
        client.quic.endpoint.connect(client.bridge_address, std::string(quic_server_name), Clock::now() + 20s);
    auto both = std::move(accepting) && std::move(connecting);
    auto [accepted, connected] = co_await std::move(both);
    co_return std::pair{std::move(accepted), std::move(connected)};
}

TEST_F(QuicOverTcpTest, HandshakeStreamAndDatagramsCrossTheBridges) {
    auto tcp = testing::loopback_tcp_pair(io);
    auto server = bridge(std::move(tcp.theirs), true);
    auto client = bridge(std::move(tcp.ours), false);
    EXPECT_TRUE(server.quic.is_server);
    EXPECT_TRUE(client.bridge_address.address().is_loopback());

    auto [accepted, connected] = run(handshake(server, client));
    ASSERT_TRUE(accepted) << accepted.error().display();
    ASSERT_TRUE(connected) << connected.error().error.display();
    EXPECT_TRUE(client.quic.seen->load().has_value());

    // A stream with more than one window of data each way.
    Bytes request(300000);
    for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i * 13);
    auto echoing = asio::co_spawn(io, testing::echo_stream(*accepted), asio::use_future);
    auto answer = run(testing::ask_stream(*connected, request));
    EXPECT_EQ(answer, request);
    EXPECT_EQ(echoing.get(), request);

    // Datagrams both ways.
    auto ping = Bytes(700, 0x5A);
    ASSERT_TRUE(connected->send_datagram(ping).has_value());
    auto at_server = run(accepted->read_datagram());
    ASSERT_TRUE(at_server) << at_server.error().display();
    EXPECT_EQ(*at_server, ping);
    ASSERT_TRUE(accepted->send_datagram(Bytes(900, 0xA5)).has_value());
    auto at_client = run(connected->read_datagram());
    ASSERT_TRUE(at_client) << at_client.error().display();
    EXPECT_EQ(*at_client, Bytes(900, 0xA5));

    connected->close(0, "bye");
}

TEST_F(QuicOverTcpTest, DroppingTheEndpointEndsItsBridge) {
    for (bool is_server : {true, false}) {
        auto tcp = testing::loopback_tcp_pair(io);
        { auto dropped = bridge(std::move(tcp.ours), is_server); }
        EXPECT_TRUE(run(testing::stream_ends(tcp.theirs, 20s))) << (is_server ? "server" : "client");
    }
}

asio::awaitable<std::optional<CloseReason>> closed_within(Connection& connection, std::chrono::seconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto closing = connection.closed();
    auto waiting = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(closing) || std::move(waiting));
    if (first.index() != 0) co_return std::nullopt;
    co_return std::get<0>(first);
}

// A host that says "bye" and leaves at once: its close is already in the
// bridge when the endpoint goes, and must still cross to the peer rather than
// leave it waiting for its idle time-out. The race is lost only now and then,
// so it is run a few times.
TEST_F(QuicOverTcpTest, CloseSentJustBeforeTheEndpointGoesReachesThePeer) {
    for (int round = 0; round < 8; ++round) {
        auto tcp = testing::loopback_tcp_pair(io);
        auto client = bridge(std::move(tcp.ours), false);
        Connection connection;
        {
            auto server = bridge(std::move(tcp.theirs), true);
            auto [accepted, connected] = run(handshake(server, client));
            ASSERT_TRUE(accepted) << accepted.error().display();
            ASSERT_TRUE(connected) << connected.error().error.display();
            connection = std::move(*connected);
            accepted->close(7, "bye");
        }
        auto reason = run(closed_within(connection, 10s));
        ASSERT_TRUE(reason) << "round " << round << ": the close never arrived";
        EXPECT_EQ(reason->kind, CloseReason::Kind::PeerApplication) << reason->display();
        EXPECT_EQ(reason->code, 7u);
    }
}

}  // namespace
}  // namespace qv::net
