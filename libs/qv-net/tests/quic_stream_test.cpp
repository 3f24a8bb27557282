// Handshake, streams and flow control over loopback.
#include <numeric>
#include <tuple>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "quic_test_support.hpp"
#include "qv/net/quic_endpoint.hpp"
#include "qv/testing/run_task.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using testing::QuicFixture;
using qv::testing::read_to_end;
using namespace asio::experimental::awaitable_operators;

class QuicStreams : public QuicFixture {
protected:
    void SetUp() override {
        install_server_identity(testing::test_identity());
        server = make(true);
        client = make(false);
        std::tie(server_conn, client_conn) = run(accept_and_connect(server, client, server.endpoint.local_endpoint()));
        // The streams here are a session's: the host marks its connection
        // proven once the password is right, which opens its full receive
        // window and lifts the time limit of an unproven one.
        server_conn.mark_proven();
    }

    QuicEndpoint server;
    QuicEndpoint client;
    Connection server_conn;
    Connection client_conn;
};

TEST_F(QuicStreams, BidiStreamEchoesBothWays) {
    auto received = run([this]() -> asio::awaitable<std::pair<Bytes, Bytes>> {
        auto opened = co_await client_conn.open_bidi();
        EXPECT_TRUE(opened);
        Bytes hello{'Q', 'V', 'A', '1', 'h', 'i'};
        auto wrote = co_await opened->write_all(hello);
        EXPECT_TRUE(wrote);
        auto finished = co_await opened->finish();
        EXPECT_TRUE(finished);
        auto accepted = co_await server_conn.accept_bidi();
        EXPECT_TRUE(accepted);
        Bytes at_server = co_await read_to_end(*accepted);
        Bytes answer{'o', 'k'};
        wrote = co_await accepted->write_all(answer);
        EXPECT_TRUE(wrote);
        finished = co_await accepted->finish();
        EXPECT_TRUE(finished);
        Bytes at_client = co_await read_to_end(*opened);
        co_return std::pair{at_server, at_client};
    }());
    EXPECT_EQ(received.first, (Bytes{'Q', 'V', 'A', '1', 'h', 'i'}));
    EXPECT_EQ(received.second, (Bytes{'o', 'k'}));
}

TEST_F(QuicStreams, UniStreamsCarryDataOneWay) {
    auto received = run([this]() -> asio::awaitable<Bytes> {
        auto opened = co_await server_conn.open_uni();
        EXPECT_TRUE(opened);
        Bytes message{'Q', 'V', 'R', 'F', 1};
        auto wrote = co_await opened->write_all(message);
        EXPECT_TRUE(wrote);
        auto finished = co_await opened->finish();
        EXPECT_TRUE(finished);
        auto accepted = co_await client_conn.accept_uni();
        EXPECT_TRUE(accepted);
        // The receiving end of a unidirectional stream cannot write.
        auto refused = co_await accepted->write_all(message);
        EXPECT_FALSE(refused);
        co_return co_await read_to_end(*accepted);
    }());
    EXPECT_EQ(received, (Bytes{'Q', 'V', 'R', 'F', 1}));
}

// More than the stream receive window and the send window, read in small
// pieces, so both flow-control credits have to come back many times.
TEST_F(QuicStreams, LargeTransferArrivesIntactWithSmallReads) {
    constexpr std::size_t size = 24 * 1024 * 1024;
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    auto received = run(
        [this, &payload]() -> asio::awaitable<Bytes> {
            auto opened = co_await client_conn.open_bidi();
            EXPECT_TRUE(opened);
            auto sender = [](QuicStream stream, const Bytes& data) -> asio::awaitable<void> {
                for (std::size_t at = 0; at < data.size(); at += 300000) {
                    auto piece = std::span<const std::uint8_t>(data).subspan(
                        at, std::min<std::size_t>(300000, data.size() - at));
                    auto wrote = co_await stream.write_all(piece);
                    EXPECT_TRUE(wrote);
                }
                auto finished = co_await stream.finish();
                EXPECT_TRUE(finished);
            };
            auto receiver = [](Connection connection) -> asio::awaitable<Bytes> {
                auto accepted = co_await connection.accept_bidi();
                EXPECT_TRUE(accepted);
                if (!accepted) co_return Bytes{};
                co_return co_await read_to_end(*accepted, 1000);
            };
            auto sending = sender(*opened, payload);
            auto receiving = receiver(server_conn);
            auto both = std::move(sending) && std::move(receiving);
            co_return co_await std::move(both);
        }(),
        std::chrono::seconds(240));
    ASSERT_EQ(received.size(), payload.size());
    EXPECT_TRUE(received == payload);
}

// Each stream is opened, used and closed; the 100-stream limit is on open
// streams at once, so hundreds in sequence must all go through.
TEST_F(QuicStreams, StreamCreditComesBackAsStreamsClose) {
    constexpr int total = 260;
    auto served = run([this]() -> asio::awaitable<int> {
        auto server_side = [](Connection connection) -> asio::awaitable<int> {
            int count = 0;
            for (int i = 0; i < total; ++i) {
                auto stream = co_await connection.accept_bidi();
                if (!stream) break;
                auto data = co_await read_to_end(*stream, 64);
                auto echoed = co_await stream->write_all(data);
                EXPECT_TRUE(echoed);
                auto finished = co_await stream->finish();
                EXPECT_TRUE(finished);
                ++count;
            }
            co_return count;
        };
        auto client_side = [](Connection connection) -> asio::awaitable<void> {
            for (int i = 0; i < total; ++i) {
                auto stream = co_await connection.open_bidi();
                EXPECT_TRUE(stream);
                if (!stream) break;
                Bytes message{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
                auto wrote = co_await stream->write_all(message);
                EXPECT_TRUE(wrote);
                auto finished = co_await stream->finish();
                EXPECT_TRUE(finished);
                auto echo = co_await read_to_end(*stream, 64);
                EXPECT_EQ(echo, message);
            }
        };
        auto serving = server_side(server_conn);
        auto using_streams = client_side(client_conn);
        auto both = std::move(using_streams) && std::move(serving);
        co_return co_await std::move(both);
    }());
    EXPECT_EQ(served, total);
}

// A sender that finishes and drops its stream at once (never reading the
// answer direction) must still deliver everything it wrote.
TEST_F(QuicStreams, DroppedStreamStillDeliversWhatWasWritten) {
    constexpr std::size_t size = 3 * 1024 * 1024;
    auto received = run([this]() -> asio::awaitable<std::size_t> {
        auto sender = [](Connection connection) -> asio::awaitable<void> {
            auto stream = co_await connection.open_bidi();
            EXPECT_TRUE(stream);
            Bytes data(size, 0x61);
            auto wrote = co_await stream->write_all(data);
            EXPECT_TRUE(wrote);
            auto finished = co_await stream->finish();
            EXPECT_TRUE(finished);
        };
        auto receiver = [](Connection connection) -> asio::awaitable<std::size_t> {
            auto accepted = co_await connection.accept_bidi();
            EXPECT_TRUE(accepted);
            if (!accepted) co_return 0;
            auto all = co_await read_to_end(*accepted, 65536);
            co_return all.size();
        };
        auto sending = sender(client_conn);
        auto receiving = receiver(server_conn);
        auto both = std::move(sending) && std::move(receiving);
        co_return co_await std::move(both);
    }());
    EXPECT_EQ(received, size);
}

TEST_F(QuicStreams, ResetReachesTheReaderAsAnError) {
    auto outcome = run([this]() -> asio::awaitable<std::string> {
        auto opened = co_await client_conn.open_bidi();
        EXPECT_TRUE(opened);
        Bytes part{'Q', 'V', 'F', 'L'};
        auto wrote = co_await opened->write_all(part);
        EXPECT_TRUE(wrote);
        auto accepted = co_await server_conn.accept_bidi();
        EXPECT_TRUE(accepted);
        std::vector<std::uint8_t> buffer(16);
        auto first = co_await accepted->read_some(std::span<std::uint8_t>(buffer));
        EXPECT_TRUE(first);
        opened->reset(7);
        for (;;) {
            auto next = co_await accepted->read_some(std::span<std::uint8_t>(buffer));
            if (!next) co_return next.error().display();
            if (*next == 0) co_return std::string("clean end");
        }
    }());
    EXPECT_EQ(outcome, "stream reset by peer (code 7)");
}

}  // namespace
}  // namespace qv::net
