// The bitrate step's view of a real lossy path: two endpoints talk through an
// in-process UDP relay that drops a share of the packets in both directions.
// The connection must count the losses and the congestion they cause, and the
// bitrate step fed with those counters must lower the rate.
#include <atomic>
#include <memory>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "quic_test_support.hpp"
#include "qv/net/abr_quic.hpp"
#include "qv/testing/run_task.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Forwards packets between one client and a server, dropping each with the
// given probability (a fixed seed keeps runs alike).
class LossyRelay : public std::enable_shared_from_this<LossyRelay> {
public:
    LossyRelay(asio::io_context& io, asio::ip::udp::endpoint server, double drop_share)
        : strand_(asio::make_strand(io)),
          front_(strand_, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
          back_(strand_, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
          server_(server),
          drop_(drop_share),
          random_(20240611) {}

    void start() {
        asio::co_spawn(strand_, forward(shared_from_this(), true), asio::detached);
        asio::co_spawn(strand_, forward(shared_from_this(), false), asio::detached);
    }
    void stop() {
        asio::post(strand_, [self = shared_from_this()] {
            asio::error_code ignored;
            self->front_.close(ignored);
            self->back_.close(ignored);
        });
    }

    asio::ip::udp::endpoint address() const { return front_.local_endpoint(); }
    std::uint64_t dropped_towards_server() const { return dropped_towards_server_; }

private:
    static asio::awaitable<void> forward(std::shared_ptr<LossyRelay> self, bool towards_server) {
        auto& from_socket = towards_server ? self->front_ : self->back_;
        auto& to_socket = towards_server ? self->back_ : self->front_;
        std::vector<std::uint8_t> buffer(65536);
        asio::ip::udp::endpoint sender;
        for (;;) {
            asio::error_code ec;
            std::size_t n = co_await from_socket.async_receive_from(asio::buffer(buffer), sender,
                                                                    asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted || !from_socket.is_open()) co_return;
            if (ec) continue;
            if (towards_server) self->client_ = sender;
            if (self->drop_(self->random_)) {
                if (towards_server) ++self->dropped_towards_server_;
                continue;
            }
            auto to = towards_server ? self->server_ : self->client_;
            to_socket.send_to(asio::buffer(buffer.data(), n), to, 0, ec);
        }
    }

    asio::strand<asio::io_context::executor_type> strand_;
    asio::ip::udp::socket front_;  // faces the client
    asio::ip::udp::socket back_;   // faces the server
    asio::ip::udp::endpoint server_;
    asio::ip::udp::endpoint client_;
    std::bernoulli_distribution drop_;
    std::mt19937 random_;
    std::atomic<std::uint64_t> dropped_towards_server_{0};
};

class LossyPath : public testing::QuicFixture {
protected:
    void SetUp() override {
        install_server_identity(testing::test_identity());
        server = make(true);
        client = make(false);
    }
    void TearDown() override {
        if (relay) relay->stop();
    }

    asio::awaitable<std::pair<Connection, Connection>> connect_through(asio::ip::udp::endpoint address) {
        auto [accepted, connected] = co_await (
            server.endpoint.accept() && client.endpoint.connect(address, std::string(quic_server_name), in(20s)));
        EXPECT_TRUE(accepted) << (accepted ? "" : accepted.error().display());
        EXPECT_TRUE(connected) << (connected ? "" : connected.error().error.display());
        co_return std::pair{accepted ? *accepted : Connection{}, connected ? *connected : Connection{}};
    }

    static asio::awaitable<std::size_t> send_and_receive(Connection sender, Connection receiver, std::size_t bytes) {
        auto send_side = [](Connection connection, std::size_t total) -> asio::awaitable<void> {
            auto stream = co_await connection.open_bidi();
            if (!stream) co_return;
            Bytes data(total, 0x5c);
            auto wrote = co_await stream->write_all(data);
            EXPECT_TRUE(wrote);
            auto finished = co_await stream->finish();
            EXPECT_TRUE(finished);
        };
        auto receive_side = [](Connection connection) -> asio::awaitable<std::size_t> {
            auto stream = co_await connection.accept_bidi();
            if (!stream) co_return 0;
            auto all = co_await qv::testing::read_to_end(*stream);
            co_return all.size();
        };
        auto sending = send_side(sender, bytes);
        auto receiving = receive_side(receiver);
        auto both = std::move(sending) && std::move(receiving);
        co_return co_await std::move(both);
    }

    QuicEndpoint server;
    QuicEndpoint client;
    std::shared_ptr<LossyRelay> relay;
};

TEST_F(LossyPath, LossesAndCongestionAreCountedAndTheBitrateStepCuts) {
    relay = std::make_shared<LossyRelay>(io, server.endpoint.local_endpoint(), 0.05);
    relay->start();
    auto [receiver, sender] = run(connect_through(relay->address()));
    ASSERT_TRUE(receiver.valid() && sender.valid());

    const PathStats before = path_stats(sender.stats());
    const std::uint64_t dropped_before = relay->dropped_towards_server();
    const auto start = AbrClock::time_point{} + 1000s;
    constexpr std::uint32_t start_kbps = 8000;
    auto controller = abr_new(start_kbps, 500, 20000, before, 0, start);

    constexpr std::size_t bytes = 3'000'000;
    EXPECT_EQ(run(send_and_receive(sender, receiver, bytes)), bytes);

    const PathStats after = path_stats(sender.stats());
    const std::uint64_t dropped = relay->dropped_towards_server() - dropped_before;
    ASSERT_GT(dropped, 0u);
    const std::uint64_t lost = after.lost_packets - before.lost_packets;
    // Nearly every dropped packet of the sender carried data and is declared
    // lost; a few were acknowledgements only, which nobody tracks.
    EXPECT_GE(lost, dropped / 2) << dropped << " dropped towards the receiver";
    EXPECT_LE(lost, after.sent_packets - before.sent_packets);
    EXPECT_GT(after.congestion_events, before.congestion_events);

    const auto step = abr_update(controller, after, 0, start + 1s);
    EXPECT_TRUE(step.changed);
    EXPECT_LT(controller.kbps, start_kbps);
    EXPECT_EQ(step.kbps, controller.kbps);
}

}  // namespace
}  // namespace qv::net
