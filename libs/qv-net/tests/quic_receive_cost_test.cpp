// What received data costs the receiver, whatever the peer packs it into:
// datagrams are charged their bookkeeping and only so many wait (empty ones
// too), an endpoint whose application reads none keeps none, and stream
// data sent as one-byte frames takes little more memory than its bytes.
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "hostile_peer.hpp"
#include "quic/quic_tls.hpp"
#include "quic_test_support.hpp"
#include "qv/net/quic_endpoint.hpp"
#include "qv/testing/run_task.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using testing::QuicFixture;

bool comes_true(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

const Bytes end_marker = {'e', 'n', 'd'};

class QuicReceiveCost : public QuicFixture {
protected:
    void SetUp() override {
        install_server_identity(testing::test_identity());
        server = make(true);
        client = make(false);
        auto connected = run(connect(client, server));
        ASSERT_TRUE(connected) << connected.error().error.display();
        viewer = *connected;
        auto accepted = run(server.endpoint.accept());
        ASSERT_TRUE(accepted) << accepted.error().display();
        host = *accepted;
    }

    // Sends `count` datagrams of `size` bytes and the end marker, then one
    // byte on a stream of its own; returns once the receiver has that byte,
    // so that every datagram before it has arrived (or was lost).
    void send_datagrams_then_a_byte(Connection from, Connection to, std::size_t count, std::size_t size) {
        for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(from.send_datagram(Bytes(size, 0x11)));
        ASSERT_TRUE(from.send_datagram(end_marker));
        const bool delivered = run([](Connection sender, Connection receiver) -> asio::awaitable<bool> {
            auto opening = sender.open_uni();
            auto out = co_await std::move(opening);
            if (!out) co_return false;
            const Bytes one = {1};
            auto writing = out->write_all(one);
            if (!co_await std::move(writing)) co_return false;
            auto finishing = out->finish();
            (void)co_await std::move(finishing);
            auto accepting = receiver.accept_uni();
            auto in = co_await std::move(accepting);
            if (!in) co_return false;
            auto reading = qv::testing::read_to_end(*in);
            co_return co_await std::move(reading) == one;
        }(from, to));
        ASSERT_TRUE(delivered);
    }

    QuicEndpoint server;
    QuicEndpoint client;
    Connection viewer;
    Connection host;
};

// Empty datagrams are 2 bytes on the wire; a payload-only bound kept every
// one of them. A hostile host can send them to a viewer too.
TEST_F(QuicReceiveCost, WaitingDatagramsAreChargedTheirBookkeepingAndCapped) {
    struct Case {
        std::size_t size;
        bool to_host;
    };
    const std::size_t sent = 3 * detail::max_waiting_datagrams;
    for (const Case c : {Case{0, true}, Case{1, true}, Case{0, false}}) {
        SCOPED_TRACE(::testing::Message() << c.size << "-byte datagrams to the " << (c.to_host ? "host" : "viewer"));
        Connection from = c.to_host ? viewer : host;
        Connection to = c.to_host ? host : viewer;
        const QuicEndpoint& receiving = c.to_host ? server : client;
        send_datagrams_then_a_byte(from, to, sent, c.size);

        EXPECT_LE(receiving.endpoint.stats().receive_memory, transport_settings().datagram_receive_buffer);
        const std::size_t waiting = run([](Connection reader) -> asio::awaitable<std::size_t> {
            std::size_t before_marker = 0;
            for (;;) {
                auto reading = reader.read_datagram();
                auto datagram = co_await std::move(reading);
                if (!datagram || *datagram == end_marker) co_return before_marker;
                ++before_marker;
            }
        }(to));
        EXPECT_GT(waiting, 0u) << "the newest wait, only the oldest go";
        EXPECT_LT(waiting, detail::max_waiting_datagrams);
        EXPECT_EQ(receiving.endpoint.stats().receive_memory, 0u) << "nothing waits once read";
    }
}

TEST_F(QuicReceiveCost, AnEndpointThatReadsNoDatagramsKeepsNone) {
    server.endpoint.drop_incoming_datagrams();
    send_datagrams_then_a_byte(viewer, host, 1000, 1000);
    EXPECT_EQ(server.endpoint.stats().receive_memory, 0u);
    // The other way round nothing changed: the viewer still gets the host's.
    send_datagrams_then_a_byte(host, viewer, 10, 100);
    EXPECT_GT(client.endpoint.stats().receive_memory, 10u * 100u);
}

// ngtcp2 hands over every STREAM frame on its own; one-byte frames kept one
// buffer per byte and made the connection's window cost some fifty times its
// size.
TEST_F(QuicReceiveCost, OneByteStreamFramesCostLittleMoreThanTheirBytes) {
    constexpr std::uint64_t total = 300'000;
    // Proven, as after the password: the connection's full window is open.
    host.mark_proven();
    const std::uint64_t sent = run(testing::send_one_byte_frames(viewer, total));
    ASSERT_EQ(sent, total);
    ASSERT_TRUE(comes_true([&] { return server.endpoint.stats().unread_stream_bytes == sent; }))
        << server.endpoint.stats().unread_stream_bytes;
    const std::uint64_t held = server.endpoint.stats().receive_memory;
    EXPECT_GE(held, sent);
    EXPECT_LE(held, 2 * sent + 64 * 1024);

    // Every byte is there, in order, and the memory goes as it is read.
    const Bytes received = run([](Connection reader, std::uint64_t expected) -> asio::awaitable<Bytes> {
        auto accepting = reader.accept_bidi();
        auto stream = co_await std::move(accepting);
        Bytes all;
        if (!stream) co_return all;
        std::vector<std::uint8_t> buffer(7000);
        while (all.size() < expected) {
            auto reading = stream->read_some(buffer);
            auto n = co_await std::move(reading);
            if (!n || *n == 0) break;
            all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        co_return all;
    }(host, sent));
    EXPECT_EQ(received, Bytes(sent, 'q'));
    EXPECT_EQ(server.endpoint.stats().receive_memory, 0u);
}

}  // namespace
}  // namespace qv::net
