// Binding endpoint sockets, what an endpoint answers to packets that belong
// to no connection (version negotiation and stateless reset), and what frees
// an endpoint with its connections.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "quic_test_support.hpp"
#include "qv/net/quic_endpoint.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using testing::QuicFixture;

// The system's address-in-use text as the endpoint reports it: UTF-8 with the
// error's number on Windows, the C library's words elsewhere.
bool is_address_in_use_text(const std::string& text) {
#ifdef _WIN32
    return text.ends_with("(os error 10048)");
#else
    return text.ends_with("Address already in use");
#endif
}

class QuicBind : public QuicFixture {
protected:
    void SetUp() override { install_server_identity(testing::test_identity()); }

    // A socket holding a port on the wildcard address, as another program would.
    asio::ip::udp::socket occupy() {
        return asio::ip::udp::socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    }
};

TEST_F(QuicBind, ZeroTriesStillMakesOneAttempt) {
    auto blocker = occupy();
    auto port = blocker.local_endpoint().port();
    auto result = run(bind_endpoint_socket(port, 0, true));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "绑定 UDP " + std::to_string(port) + " 失败");
}

// Attempts and pauses on a busy port, counted through pauses that wait for
// nothing; the port is freed during pause `free_at`, when given.
TEST_F(QuicBind, BusyPortIsTriedAgainAfterEachPause) {
    struct Case {
        std::uint32_t tries;
        std::optional<std::size_t> free_at;
        std::size_t pauses;
        bool bound;
    };
    const Case cases[] = {
        {0, {}, 0, false}, {1, {}, 0, false}, {3, {}, 2, false}, {20, {}, 19, false},
        {3, 2, 2, true},   {3, 1, 1, true},   {2, 2, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "tries " << c.tries << " free at " << c.free_at.value_or(0));
        auto blocker = occupy();
        const auto port = blocker.local_endpoint().port();
        std::size_t pauses = 0;
        detail::BindPause pause = [&pauses, &blocker, free_at = c.free_at]() -> asio::awaitable<void> {
            if (++pauses == free_at) blocker.close();
            co_return;
        };
        auto result = run(detail::bind_endpoint_socket_pausing(port, c.tries, true, std::move(pause)));
        EXPECT_EQ(pauses, c.pauses);
        ASSERT_EQ(result.has_value(), c.bound);
        if (c.bound) {
            EXPECT_EQ(result->endpoint.local_endpoint().port(), port);
            EXPECT_TRUE(result->is_server);
            EXPECT_TRUE(result->endpoint.default_client_config());
        } else {
            EXPECT_EQ(result.error().message(), "绑定 UDP " + std::to_string(port) + " 失败");
            ASSERT_EQ(result.error().causes().size(), 1u);
            EXPECT_TRUE(is_address_in_use_text(result.error().causes()[0])) << result.error().causes()[0];
        }
    }
}

TEST_F(QuicBind, BusyPortFailsAfterTheRealPauses) {
    auto blocker = occupy();
    auto port = blocker.local_endpoint().port();
    auto result = run(bind_endpoint_socket(port, 2, true));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "绑定 UDP " + std::to_string(port) + " 失败");
}

class QuicStrangers : public QuicFixture {
protected:
    void SetUp() override {
        install_server_identity(testing::test_identity());
        server = make(true);
        probe.open(asio::ip::udp::v4());
        probe.bind(asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    }

    // Sends one datagram to the server and returns its answer, if any.
    std::optional<Bytes> exchange(const Bytes& packet) {
        probe.send_to(asio::buffer(packet), server.endpoint.local_endpoint());
        auto answer = run([this]() -> asio::awaitable<std::optional<Bytes>> {
            Bytes buffer(2048);
            asio::ip::udp::endpoint from;
            asio::steady_timer limit(co_await asio::this_coro::executor, 1s);
            limit.async_wait([this](asio::error_code ec) {
                if (!ec) probe.cancel();
            });
            asio::error_code ec;
            auto n = co_await probe.async_receive_from(asio::buffer(buffer), from,
                                                       asio::redirect_error(asio::use_awaitable, ec));
            limit.cancel();
            if (ec) co_return std::nullopt;
            buffer.resize(n);
            co_return buffer;
        }());
        return answer;
    }

    QuicEndpoint server;
    asio::ip::udp::socket probe{io};
};

// A client's first packet in a version nobody speaks.
Bytes unknown_version_initial() {
    Bytes initial(1200, 0);
    initial[0] = 0xc0;
    const std::uint8_t version[] = {0x1a, 0x2a, 0x3a, 0x4a};
    std::copy(std::begin(version), std::end(version), initial.begin() + 1);
    initial[5] = 8;  // destination connection ID
    for (int i = 0; i < 8; ++i) initial[6 + i] = static_cast<std::uint8_t>(0x10 + i);
    initial[14] = 4;  // source connection ID
    for (int i = 0; i < 4; ++i) initial[15 + i] = static_cast<std::uint8_t>(0x70 + i);
    return initial;
}

TEST_F(QuicStrangers, UnknownVersionGetsVersionNegotiation) {
    auto answer = exchange(unknown_version_initial());
    ASSERT_TRUE(answer);
    ASSERT_GE(answer->size(), 7u + 4 + 8 + 4);
    EXPECT_TRUE((*answer)[0] & 0x80);
    EXPECT_EQ(get_u32_be(std::span(*answer).subspan(1, 4)), 0u);  // version 0: negotiation
    // Our source ID comes back as its destination ID, and ours as its source.
    EXPECT_EQ((*answer)[5], 4);
    EXPECT_EQ((*answer)[6], 0x70);
    EXPECT_EQ((*answer)[10], 8);
    // QUIC version 1 is on offer.
    Bytes offered(answer->begin() + 19, answer->end());
    bool has_v1 = false;
    for (std::size_t i = 0; i + 4 <= offered.size(); i += 4)
        has_v1 |= get_u32_be(std::span(offered).subspan(i, 4)) == 1;
    EXPECT_TRUE(has_v1);
}

TEST_F(QuicStrangers, ShortPacketForNoConnectionGetsSmallerStatelessReset) {
    Bytes packet(80, 0x33);
    packet[0] = 0x41;
    auto answer = exchange(packet);
    ASSERT_TRUE(answer);
    EXPECT_LT(answer->size(), packet.size());
    EXPECT_GE(answer->size(), 21u);
    EXPECT_EQ((*answer)[0] & 0xc0, 0x40);
    // Too short to be answered without risking a loop of resets.
    EXPECT_FALSE(exchange(Bytes(30, 0x41)));
}

}  // namespace

// Holds an endpoint's sending as a full socket does: a run of packets waits
// in its queue and nothing sends it.
struct EndpointTestAccess {
    static void back_up(detail::EndpointImpl& endpoint, const asio::ip::udp::endpoint& to) {
        endpoint.pending_.push_back({to, Bytes(1200, 0x5c), 1200});
        endpoint.flushing_ = true;
    }
    static std::size_t waiting_runs(const detail::EndpointImpl& endpoint) { return endpoint.pending_.size(); }
    static void release(detail::EndpointImpl& endpoint) {
        endpoint.pending_.clear();
        endpoint.flushing_ = false;
    }
};

namespace {

// Replies that keep no state are what anyone can provoke at any rate: while
// the socket is backed up they are dropped, not queued behind the
// connections' packets; once it drains they are answered again.
TEST_F(QuicStrangers, StatelessRepliesAreDroppedWhileTheSocketIsBackedUp) {
    auto impl = detail::EndpointImpl::impl_of(server.endpoint);
    const auto on_strand = [&](std::function<void()> step) {
        run([](std::shared_ptr<detail::EndpointImpl> endpoint, std::function<void()> body) -> asio::awaitable<void> {
            co_await asio::post(endpoint->strand, asio::use_awaitable);
            body();
        }(impl, std::move(step)));
    };
    on_strand([&] { EndpointTestAccess::back_up(*impl, probe.local_endpoint()); });
    Bytes short_packet(80, 0x33);
    short_packet[0] = 0x41;
    for (int i = 0; i < 6; ++i) {
        EXPECT_FALSE(exchange(i % 2 == 0 ? unknown_version_initial() : short_packet)) << i;
    }
    std::size_t waiting = 0;
    on_strand([&] { waiting = EndpointTestAccess::waiting_runs(*impl); });
    EXPECT_EQ(waiting, 1u) << "the replies were queued";

    on_strand([&] { EndpointTestAccess::release(*impl); });
    EXPECT_TRUE(exchange(unknown_version_initial()));
    EXPECT_TRUE(exchange(short_packet));
}

// An endpoint dropped while packets keep arriving ends, and so does its
// runtime: the socket is closed once no receive is under way on it. Closed
// under its overlapped receive instead, with new sockets opened right after
// (as the next session or test opens them), under Wine about one close in
// forty on one busy core lost that receive's completion: the endpoint never
// ended, and the io_context's end waited for it for ever.
class QuicEndpointEnd : public QuicFixture {};

TEST_F(QuicEndpointEnd, AnEndpointDroppedWhilePacketsArriveEnds) {
    auto flooder = testing::loopback_socket(io);
    // Unknown to a client endpoint (a version it does not speak): dropped unanswered.
    const std::array<std::uint8_t, 64> packet = [] {
        std::array<std::uint8_t, 64> bytes;
        bytes.fill(0xff);
        return bytes;
    }();
    for (int round = 0; round < 200; ++round) {
        QuicEndpoint endpoint = make(false);
        const auto to = endpoint.endpoint.local_endpoint();
        std::atomic<bool> flooding{true};
        std::thread flood([&] {
            asio::error_code ignored;
            while (flooding) flooder.send_to(asio::buffer(packet), to, 0, ignored);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + round % 5));
        endpoint = {};
        std::vector<asio::ip::udp::socket> next;
        for (int i = 0; i < 3; ++i) next.push_back(testing::loopback_socket(io));
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (endpoints_alive() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        flooding = false;
        flood.join();
        ASSERT_EQ(endpoints_alive(), 0) << "round " << round
                                        << ": the endpoint dropped while packets arrived did not end within 5 s";
    }
}

// A program may stop its runtime while the closes its dropped handles posted
// are still queued (a viewer leaving right after its session ends). The
// handlers are then destroyed unrun, and nothing else may keep an endpoint and
// its connections alive: the endpoint, its socket and (for a TCP bridge) the
// bridge would never be freed.
TEST(QuicTeardown, RuntimeStoppedBeforeTheClosesRunStillFreesEndpointsAndConnections) {
    install_server_identity(testing::test_identity());
    std::atomic<int> gone{0};
    {
        asio::io_context io;
        auto watched = [&](bool is_server) {
            auto made = detail::make_watched_endpoint(testing::loopback_socket(io), is_server, [&gone] { ++gone; });
            if (!made) throw std::runtime_error(made.error().display());
            return std::move(*made);
        };
        auto server = watched(true);
        auto client = watched(false);
        auto handshake = [&]() -> asio::awaitable<bool> {
            using namespace asio::experimental::awaitable_operators;
            auto accepting = server.endpoint.accept();
            auto connecting = client.endpoint.connect(server.endpoint.local_endpoint(), std::string(quic_server_name),
                                                      std::chrono::steady_clock::now() + 20s);
            auto both = std::move(accepting) && std::move(connecting);
            auto [accepted, connected] = co_await std::move(both);
            co_return accepted.has_value() && connected.has_value();
        };
        auto done = asio::co_spawn(io, handshake(), asio::use_future);
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (done.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < limit) {
            io.run_one_for(100ms);
        }
        ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
        ASSERT_TRUE(done.get());
        // The connections were dropped with the handshake; now the endpoints,
        // and the runtime goes before anything they posted runs.
        server = {};
        client = {};
    }
    EXPECT_EQ(gone.load(), 2);
}

}  // namespace
}  // namespace qv::net

namespace qv::net {
namespace {

// A program ends right after closing its endpoint: its runtime stops and
// whatever still waited for its socket is gone. The peer must have the
// close by then, even when a transfer kept that socket full.
class QuicGoodbye : public QuicFixture {
protected:
    void SetUp() override { install_server_identity(testing::test_identity()); }
};

TEST_F(QuicGoodbye, ThePeerHasTheCloseWhenTheProgramEndsRightAfterIt) {
    for (const bool backed_up : {false, true}) {
        SCOPED_TRACE(backed_up ? "socket backed up" : "socket free");
        auto server = make(true);
        asio::io_context program;  // the leaving program's own runtime
        auto work = asio::make_work_guard(program);
        std::thread runtime([&program] { program.run(); });
        auto made = make_endpoint(testing::loopback_socket(program), false);
        ASSERT_TRUE(made);
        QuicEndpoint client = std::move(*made);
        auto accepting = asio::co_spawn(io, server.endpoint.accept(), asio::use_future);
        auto connecting =
            asio::co_spawn(program,
                           client.endpoint.connect(server.endpoint.local_endpoint(), std::string(quic_server_name),
                                                   std::chrono::steady_clock::now() + 10s),
                           asio::use_future);
        auto accepted = accepting.get();
        auto connected = connecting.get();
        ASSERT_TRUE(accepted && connected);

        auto impl = detail::EndpointImpl::impl_of(client.endpoint);
        if (backed_up) {
            asio::co_spawn(
                impl->strand,
                [&]() -> asio::awaitable<void> {
                    EndpointTestAccess::back_up(*impl, {});
                    co_return;
                },
                asio::use_future)
                .get();
        }
        asio::co_spawn(program, client.endpoint.close_and_flush(0, "bye", 1s), asio::use_future).get();
        impl.reset();
        client = {};
        program.stop();
        runtime.join();

        const auto seen = run([](Connection connection) -> asio::awaitable<std::optional<CloseReason>> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer limit(co_await asio::this_coro::executor, 2s);
            auto either = co_await (connection.closed() || limit.async_wait(asio::use_awaitable));
            if (either.index() == 0) co_return std::get<0>(either);
            co_return std::nullopt;
        }(*accepted));
        ASSERT_TRUE(seen) << "the peer heard no close within 2 s";
        EXPECT_EQ(seen->kind, CloseReason::Kind::PeerApplication) << seen->display();
        EXPECT_EQ(seen->reason, "bye");
    }
}

}  // namespace
}  // namespace qv::net
