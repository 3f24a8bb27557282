// What an endpoint keeps of connections that ended unproven: their peer and
// their close, under each of their IDs, for their closing period, and only
// the newest; and whom it answers with that close, how often.
#include <thread>

#include <gtest/gtest.h>

#include "quic/quic_closed.hpp"
#include "quic_test_support.hpp"

namespace qv::net::detail {
namespace {

using namespace std::chrono_literals;
using Clock = ClosedConnections::Clock;

const asio::ip::udp::endpoint peer(asio::ip::make_address_v4("192.0.2.1"), 4000);

TEST(QuicClosed, AnswersEachIdOfItsPeerUntilItsPeriodEnds) {
    ClosedConnections closed(8);
    const auto now = Clock::now();
    closed.add({"a1", "a2"}, peer, Bytes{1, 2, 3}, now + 10s);
    closed.add({"b1"}, peer, Bytes{}, now + 20s);

    for (const char* key : {"a1", "a2"}) {
        auto found = closed.find(key, peer, 100, now);
        ASSERT_TRUE(found.known) << key;
        ASSERT_NE(found.answer, nullptr) << key;
        EXPECT_EQ(*found.answer, (Bytes{1, 2, 3}));
    }
    auto draining = closed.find("b1", peer, 100, now);
    ASSERT_TRUE(draining.known);
    EXPECT_EQ(draining.answer, nullptr) << "the peer closed first: its packets are dropped";
    EXPECT_FALSE(closed.find("c1", peer, 100, now).known);

    EXPECT_FALSE(closed.find("a1", peer, 100, now + 10s).known) << "its closing period is over";
    EXPECT_TRUE(closed.find("b1", peer, 100, now + 10s).known);
    EXPECT_EQ(closed.size(), 1u);
    EXPECT_FALSE(closed.find("b1", peer, 100, now + 20s).known);
    EXPECT_EQ(closed.size(), 0u);
}

// Strangers ending faster than closing periods pass cannot grow it: the
// oldest go, and an ID a newer entry took stays with that one.
TEST(QuicClosed, KeepsOnlyTheNewest) {
    ClosedConnections closed(3);
    const auto now = Clock::now();
    for (int i = 0; i < 1000; ++i)
        closed.add({std::to_string(i), "shared"}, peer, Bytes{static_cast<std::uint8_t>(i)}, now + 60s);
    EXPECT_EQ(closed.size(), 3u);
    EXPECT_FALSE(closed.find("996", peer, 100, now).known);
    for (const char* key : {"997", "998", "999"}) EXPECT_TRUE(closed.find(key, peer, 100, now).known) << key;
    auto shared = closed.find("shared", peer, 100, now);
    ASSERT_NE(shared.answer, nullptr);
    EXPECT_EQ(*shared.answer, (Bytes{static_cast<std::uint8_t>(999)}));
}

class QuicClosedEndpoint : public testing::QuicFixture {
protected:
    void SetUp() override { install_server_identity(testing::test_identity()); }

    // Replies waiting at `socket` now: how many, and their bytes.
    static std::pair<std::size_t, std::size_t> take_replies(asio::ip::udp::socket& socket) {
        std::this_thread::sleep_for(300ms);
        std::size_t count = 0;
        std::size_t bytes = 0;
        Bytes buffer(2048);
        while (socket.available() > 0) {
            bytes += socket.receive(asio::buffer(buffer));
            ++count;
        }
        return {count, bytes};
    }
};

// A host that closed a handshake answers packets to its IDs only when they
// come from the peer, and then now and then, never more than three times
// what the peer sent: an ID and an address on forged packets do not make it
// an echo, let alone a loud one. The peer's packets are as small as a packet
// to that ID can be, so that thrice the first one is less than the close.
TEST_F(QuicClosedEndpoint, AClosedConnectionAnswersOnlyItsPeerAndSparingly) {
    QuicEndpoint server = make(true);
    EndpointImpl::impl_of(server.endpoint)->proof_limit = 300ms;
    const auto host = server.endpoint.local_endpoint();
    asio::ip::udp::socket peer_socket(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    asio::ip::udp::socket stranger(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    peer_socket.send_to(asio::buffer(client_initial()), host);

    // The host's first answer names the ID it took; the proof limit then
    // closes the handshake, which the peer never goes on with.
    Bytes answer(2048);
    for (int i = 0; i < 200 && peer_socket.available() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(peer_socket.available(), 0u) << "the host did not answer the Initial";
    answer.resize(peer_socket.receive(asio::buffer(answer)));
    ASSERT_GT(answer.size(), 6u + answer[5]);
    const std::size_t scid_at = 6 + answer[5];
    ASSERT_EQ(answer[scid_at], scid_length);
    for (int i = 0; i < 200 && server.endpoint.stats().live_connections > 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.endpoint.stats().live_connections, 0u) << "the proof limit did not close it";
    take_replies(peer_socket);

    // Short-header packets to the closed ID, and nothing more.
    Bytes packet(1 + scid_length, 0x5a);
    packet[0] = 0x40;
    std::copy_n(answer.begin() + static_cast<std::ptrdiff_t>(scid_at + 1), scid_length, packet.begin() + 1);
    constexpr std::size_t sent = 200;
    for (std::size_t i = 0; i < sent; ++i) stranger.send_to(asio::buffer(packet), host);
    EXPECT_EQ(take_replies(stranger).first, 0u) << "another address was answered";

    // The first packet alone would be answered were it not for the bytes.
    peer_socket.send_to(asio::buffer(packet), host);
    const auto [first_replies, first_bytes] = take_replies(peer_socket);
    EXPECT_EQ(first_replies, 0u) << first_bytes << " bytes for one packet of " << packet.size();

    for (std::size_t i = 1; i < sent; ++i) peer_socket.send_to(asio::buffer(packet), host);
    const auto [replies, bytes] = take_replies(peer_socket);
    ASSERT_GT(replies, 0u) << "the peer hears the close again";
    EXPECT_GT(bytes / replies, 3 * packet.size()) << "the close is too small for the first packet to show the cap";
    EXPECT_LT(replies, sent / 10);
    EXPECT_LE(bytes, 3 * sent * packet.size());
}

}  // namespace
}  // namespace qv::net::detail
