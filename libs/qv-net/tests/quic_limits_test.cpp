// What a peer can make a server endpoint hold: unread stream data up to the
// connection's receive window whatever it opens, and credit that comes back
// as the data is read or dropped.
#include <atomic>
#include <functional>
#include <thread>

#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "quic/quic_tls.hpp"
#include "quic_test_support.hpp"
#include "qv/net/quic_endpoint.hpp"
#include "qv/testing/run_task.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using testing::QuicFixture;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

class QuicLimits : public QuicFixture {
protected:
    void SetUp() override {
        install_server_identity(testing::test_identity());
        server = make(true);
        client = make(false);
        // A sender whose own window never holds it back: only the
        // receiver's flow control can.
        auto settings = transport_settings();
        settings.send_window = std::uint64_t{256} << 20;
        auto config =
            detail::build_client_config(client.seen, std::nullopt, settings, {std::string(quic_alpn)});
        ASSERT_TRUE(config);
        client.endpoint.set_default_client_config(std::move(*config));
    }

    Connection connect_client() {
        auto connected = run(connect(client, server));
        EXPECT_TRUE(connected) << (connected ? "" : connected.error().error.display());
        return connected ? *connected : Connection{};
    }
    Connection accept_server() {
        auto accepted = run(server.endpoint.accept());
        EXPECT_TRUE(accepted) << (accepted ? "" : accepted.error().display());
        return accepted ? *accepted : Connection{};
    }
    std::uint64_t unread() const { return server.endpoint.stats().unread_stream_bytes; }

    QuicEndpoint server;
    QuicEndpoint client;
};

// The client opens every stream it may (100 + 100) and writes on each what
// its stream window takes, without anyone reading; then the host reads all.
// Before the proof the narrow window of an unproven connection holds.
TEST_F(QuicLimits, UnreadDataStaysWithinTheConnectionWindowUntilRead) {
    constexpr std::size_t per_stream = 128 * 1024;
    constexpr int streams_each_way = 100;
    const std::uint64_t window = transport_settings().unproven_receive_window;
    Connection connection = connect_client();
    const std::size_t written = run([](Connection c) -> asio::awaitable<std::size_t> {
        std::size_t total = 0;
        const Bytes data(per_stream, 0x5a);
        for (int i = 0; i < 2 * streams_each_way; ++i) {
            auto opening = i % 2 == 0 ? c.open_bidi() : c.open_uni();
            auto stream = co_await std::move(opening);
            if (!stream) break;
            auto writing = stream->write_all(data);
            auto wrote = co_await std::move(writing);
            if (!wrote) break;
            auto finishing = stream->finish();
            (void)co_await std::move(finishing);
            total += data.size();
        }
        co_return total;
    }(connection));
    ASSERT_EQ(written, 2 * streams_each_way * per_stream) << "no stream open or write waits for the host";

    // Nobody has claimed the connection: what it holds is the window at most.
    ASSERT_TRUE(eventually([&] { return unread() >= window / 2; })) << unread();
    std::uint64_t most = 0;
    for (int i = 0; i < 50; ++i) {
        most = std::max(most, unread());
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(most, window);

    // The proof widens the window: more arrives before anyone reads.
    Connection host = accept_server();
    host.mark_proven();
    EXPECT_TRUE(eventually([&] { return unread() >= 4 * window; })) << unread();

    // Read as the programs do once the viewer proved itself, every stream in
    // a task of its own: the credit goes back and everything arrives.
    auto received = std::make_shared<std::atomic<std::size_t>>(0);
    run([](Connection c, std::shared_ptr<std::atomic<std::size_t>> total) -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < 2 * streams_each_way; ++i) {
            auto accepting = i % 2 == 0 ? c.accept_bidi() : c.accept_uni();
            auto stream = co_await std::move(accepting);
            if (!stream) co_return;
            auto reader = [](QuicStream s, std::shared_ptr<std::atomic<std::size_t>> sum) -> asio::awaitable<void> {
                auto reading = qv::testing::read_to_end(s, 65536);
                const Bytes all = co_await std::move(reading);
                *sum += all.size();
            };
            asio::co_spawn(executor, reader(std::move(*stream), total), asio::detached);
        }
    }(host, received));
    EXPECT_TRUE(eventually([&] { return received->load() == written; }, 60s)) << received->load();
    EXPECT_EQ(unread(), 0u);
}

// Bytes dropped unread (the reader stops, or the writer resets) give their
// credit back; otherwise a few such streams would stall the connection.
TEST_F(QuicLimits, DroppedUnreadBytesGiveTheirCreditBack) {
    const std::uint64_t window = transport_settings().receive_window;
    constexpr std::size_t per_stream = 1'000'000;
    const int rounds = static_cast<int>(2 * window / per_stream);
    for (const bool reader_stops : {true, false}) {
        SCOPED_TRACE(reader_stops ? "reader stops" : "writer resets");
        Connection viewer = connect_client();
        Connection host = accept_server();
        host.mark_proven();
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(round);
            auto opened = run([](Connection c) -> asio::awaitable<Result<QuicStream>> {
                auto opening = c.open_bidi();
                auto stream = co_await std::move(opening);
                const Bytes data(per_stream, 0x33);
                if (stream) {
                    auto writing = stream->write_all(data);
                    (void)co_await std::move(writing);
                }
                co_return stream;
            }(viewer));
            ASSERT_TRUE(opened);
            auto accepted = run(host.accept_bidi());
            ASSERT_TRUE(accepted);
            ASSERT_TRUE(eventually([&] { return unread() == per_stream; })) << unread();
            if (reader_stops) {
                accepted->stop(0);
            } else {
                opened->reset(0);
            }
            ASSERT_TRUE(eventually([&] { return unread() == 0; })) << unread();
        }
        viewer.close(0, "bye");
        host.close(0, "bye");
    }
}

}  // namespace
}  // namespace qv::net
