// The host's real loop with the built-in server's failure rules, against the
// test signalling server stopped and started again: the fallback to the
// local network lasts one pause, after which the host registers again; a
// viewer on the local network gets in meanwhile, even one whose user answers
// the prompts after the pause; strangers hold it no longer than the pause,
// the grace and one exchange.
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qv/proto/code.hpp"
#include "qv/testing/hostile_quic.hpp"
#include "qv/testing/signal_server.hpp"
#include "real_loop.hpp"

namespace qv::host {
namespace {

using namespace std::chrono_literals;

class Fallback : public qv::testing::SignalServerTest, public testing::RealLoopRig {
protected:
    // How many times the host has registered its code with the server.
    std::size_t registrations() {
        const auto records = server().records(code_);
        const auto& received = records["received"];
        if (!received.contains("host")) return 0;
        std::size_t hellos = 0;
        for (const auto& line : received["host"])
            hellos += line.get<std::string>().find("\"hello\"") != std::string::npos;
        return hellos;
    }
    bool registered(std::size_t times, std::chrono::milliseconds limit) {
        return wait_until([&] { return registrations() >= times; }, limit);
    }
    // The loop's own rules are the built-in server's (no server named); the
    // transport is pinned to the test server, which listens anew.
    auto start_with_server() {
        port_ = server().listen(json::Json::object());
        loop.no_server = false;
        loop.server = qv::testing::SignalTestServer::address(port_);
        auto transports = std::make_shared<QuicTransportFactory>(
            SignallingSettings{loop.server, 0, false, true, {server().pin("good")}});
        return start_loop(transports, false);
    }
    void stop_server() { server().command({{"cmd", "stop"}, {"port", port_}}); }
    // Once the host has registered (`earlier` times before), the server goes
    // away: the host falls back on the local network.
    bool falls_back(std::size_t earlier) {
        if (!registered(earlier + 1, 10s)) return false;
        stop_server();
        return printed("本次退回纯局域网：同网段的控制端仍可用连接码直连", 1, 10s);
    }
    void restart_server() { server().command({{"cmd", "restart"}, {"port", port_}, {"script", json::Json::object()}}); }

    std::uint16_t port_ = 0;
    const std::string code_ = proto::normalize_code("abcdefghjk").value();
};

TEST_F(Fallback, TheHostRegistersAgainAfterThePauseAndServesTheLocalNetworkMeanwhile) {
    auto looping = start_with_server();
    ASSERT_TRUE(registered(1, 10s));

    // The server goes away: the host falls back, and once the server is back
    // it registers again within the first pause.
    stop_server();
    ASSERT_TRUE(printed("本次退回纯局域网：同网段的控制端仍可用连接码直连", 1, 10s));
    const auto fell_back = std::chrono::steady_clock::now();
    restart_server();
    EXPECT_TRUE(registered(2, fallback_wait_first + 3s)) << "no registration within the pause";
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - fell_back);
    std::printf("[ figures ] registered again %lld ms after the fallback (pause %lld ms)\n",
                static_cast<long long>(took.count()), static_cast<long long>(fallback_wait_first.count()));

    // Down again: a viewer on the local network gets in during the fallback.
    stop_server();
    ASSERT_TRUE(printed("本次退回纯局域网：同网段的控制端仍可用连接码直连", 2, 10s));
    const std::uint16_t lan_port = local_port(2);
    ASSERT_NE(lan_port, 0);
    auto viewing = asio::co_spawn(
        io,
        testing::visit_host({asio::ip::make_address_v4("127.0.0.2"), 0},
                            {asio::ip::make_address_v4("127.0.0.1"), lan_port}, testing::right_password()),
        asio::use_future);
    ASSERT_EQ(viewing.wait_for(30s), std::future_status::ready);
    const auto proved = viewing.get().proved;
    EXPECT_TRUE(proved && *proved) << (proved ? "" : auth::display_auth_error(proved.error()));
    ASSERT_TRUE(wait_until([&] { return visitors().size() == 1; }, 5s)) << "the session never started";
    EXPECT_TRUE(visitors()[0].starts_with("127.0.0.2:")) << visitors()[0];

    flags.request_exit();
    ASSERT_EQ(looping.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(looping.get());
}

// Connections that never begin the password exchange hold the host on the
// local network no longer than the grace after its pause: a stranger
// re-opening silent ones throughout the fallback cannot keep it off its
// server once that is back.
TEST_F(Fallback, StrangersThatNeverBeginTheExchangeDoNotHoldTheHostOffItsServer) {
    fallback_grace = 3s;
    const std::size_t earlier = registrations();  // the server keeps the records of the tests before
    auto looping = start_with_server();
    ASSERT_TRUE(falls_back(earlier));
    const std::uint16_t lan_port = local_port(1);
    ASSERT_NE(lan_port, 0);
    qv::testing::HostilePeers stranger(io.get_executor(), {asio::ip::make_address_v4("127.0.0.1"), lan_port},
                                       asio::ip::make_address_v4("127.0.0.3"), qv::testing::HostileMode::silent, 2);
    ASSERT_TRUE(wait_until([&] { return stranger.handshakes() >= 1; }, fallback_wait_first))
        << "the stranger never got a connection in";
    restart_server();
    EXPECT_TRUE(registered(earlier + 2, fallback_wait_first + fallback_grace + 3s))
        << "the stranger kept the host on the local network";
    EXPECT_EQ(announced_port(), 0) << "the LAN responder still names a port nothing listens on";
    stranger.stop();

    flags.request_exit();
    ASSERT_EQ(looping.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(looping.get());
}

// A viewer that connects within the pause and whose user is still at the
// prompts when it ends is served: it begins the exchange within the grace
// and gets in. Meanwhile the LAN responder sends nobody else there.
TEST_F(Fallback, AViewerThatConnectsWithinThePauseAndBeginsAfterItGetsIn) {
    const std::size_t earlier = registrations();
    auto looping = start_with_server();
    ASSERT_TRUE(falls_back(earlier));
    const auto fell_back = std::chrono::steady_clock::now();
    const std::uint16_t lan_port = local_port(1);
    ASSERT_NE(lan_port, 0);
    // The user answers the prompts 3 s after the pause ended.
    const auto prompts = fallback_wait_first + 3s;
    auto viewing = asio::co_spawn(
        io,
        testing::visit_host({asio::ip::make_address_v4("127.0.0.2"), 0},
                            {asio::ip::make_address_v4("127.0.0.1"), lan_port}, testing::right_password(), prompts),
        asio::use_future);
    std::this_thread::sleep_until(fell_back + fallback_wait_first + 1500ms);
    EXPECT_EQ(announced_port(), 0) << "the LAN responder names a port that refuses newcomers";
    ASSERT_EQ(viewing.wait_for(30s), std::future_status::ready);
    const auto visit = viewing.get();
    EXPECT_TRUE(visit.proved && *visit.proved) << (visit.proved ? "" : auth::display_auth_error(visit.proved.error()))
                                               << (visit.closed ? " (closed: " + visit.closed->reason + ")" : "");
    ASSERT_TRUE(wait_until([&] { return visitors().size() == 1; }, 5s)) << "the session never started";
    EXPECT_TRUE(visitors()[0].starts_with("127.0.0.2:")) << visitors()[0];

    flags.request_exit();
    ASSERT_EQ(looping.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(looping.get());
}

// Strangers hold the host on the local network at most its pause, the grace
// and one exchange's limits: one that connects within the pause and never
// begins is cut off when the grace runs out, told the host went back to its
// server; one that connects within it and begins at the grace's last moment
// is waited for while it uses both of its messages' limits and the moment
// the host gives its refusal to arrive; and those who come after the pause,
// one after another, are told the host is busy.
TEST_F(Fallback, StrangersHoldTheHostAtMostThePauseTheGraceAndOneExchange) {
    timings.tag = 4s;
    timings.message = 4s;
    // Long enough to count in the bound, which a host that held a refused
    // stranger longer would pass.
    timings.refusal_linger = 2s;
    fallback_grace = 4s;
    const auto one_exchange = 2 * timings.message + timings.refusal_linger;
    // Each message finished just within its limit.
    const auto message_after = std::chrono::duration_cast<std::chrono::milliseconds>(timings.message) - 500ms;
    const std::size_t earlier = registrations();
    auto looping = start_with_server();
    ASSERT_TRUE(falls_back(earlier));
    const auto fell_back = std::chrono::steady_clock::now();
    restart_server();
    const std::uint16_t lan_port = local_port(1);
    ASSERT_NE(lan_port, 0);
    const asio::ip::udp::endpoint host(asio::ip::make_address_v4("127.0.0.1"), lan_port);
    const auto address = [](unsigned char last) {
        return asio::ip::make_address_v4(asio::ip::address_v4::bytes_type{127, 0, 0, last});
    };
    testing::StallingStrangers silent(io.get_executor());
    testing::StallingStrangers late(io.get_executor());
    testing::StallingStrangers chain(io.get_executor());
    silent.start(address(3), host, {.silent = true});
    late.start(address(4), host,
               {.begin_at = fell_back + fallback_wait_first + fallback_grace - 500ms, .message_after = message_after});
    // One more every second, each from an address of its own, until the host
    // is back or well past the bound.
    const auto bound = fallback_wait_first + fallback_grace + one_exchange + 2s;
    bool back = false;
    for (unsigned char last = 5; !back && std::chrono::steady_clock::now() - fell_back < bound + 5s; ++last) {
        chain.start(address(last), host, {.message_after = message_after});
        back = wait_until([&] { return registrations() >= earlier + 2; }, 1s);
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - fell_back);
    ASSERT_TRUE(back) << "strangers kept the host on the local network for " << took.count() << " ms";
    EXPECT_LE(took, bound) << took.count() << " ms";
    EXPECT_EQ(silent.sent_back(), 1u) << "the silent one was not told the host went back to its server";
    EXPECT_EQ(late.refused(), 1u) << "the one that began within the grace was not served to the host's refusal";
    EXPECT_GE(chain.refused(), 3u) << "the strangers of the pause did not use their exchanges";
    EXPECT_GE(chain.told_busy(), 1u) << "no stranger after the pause was told the host is busy";
    std::printf(
        "[ figures ] registered again %lld ms after the fallback (pause %lld ms, grace %lld ms, one exchange %lld "
        "ms); strangers after the first two: %zu started, %zu challenged, %zu refused, %zu told busy\n",
        static_cast<long long>(took.count()), static_cast<long long>(fallback_wait_first.count()),
        static_cast<long long>(fallback_grace.count()),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(one_exchange).count()),
        chain.started(), chain.challenged(), chain.refused(), chain.told_busy());
    silent.stop();
    late.stop();
    chain.stop();

    flags.request_exit();
    ASSERT_EQ(looping.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(looping.get());
}

// A viewer that connects within the pause has the grace after it to begin,
// but never more than the host's limit from its connecting: one that
// connected early is closed when that limit runs out, within the grace, told
// the host stopped waiting; one that connected late is cut off when the
// grace runs out, told the host went back to its server.
TEST_F(Fallback, TheGraceEndsNoLaterThanTheLimitFromConnecting) {
    fallback_grace = 5s;
    timings.stream = 8s;  // the early one's limit ends 2 s before the grace, the late one's 1.5 s after
    const std::size_t earlier = registrations();
    auto looping = start_with_server();
    ASSERT_TRUE(falls_back(earlier));
    const auto fell_back = std::chrono::steady_clock::now();
    restart_server();
    const std::uint16_t lan_port = local_port(1);
    ASSERT_NE(lan_port, 0);
    const asio::ip::udp::endpoint host(asio::ip::make_address_v4("127.0.0.1"), lan_port);
    testing::StallingStrangers early(io.get_executor());
    testing::StallingStrangers late(io.get_executor());
    early.start(asio::ip::make_address_v4("127.0.0.3"), host, {.silent = true});
    std::this_thread::sleep_until(fell_back + fallback_wait_first - 1500ms);
    late.start(asio::ip::make_address_v4("127.0.0.4"), host, {.silent = true});
    const auto closed = [](const testing::StallingStrangers& one) { return one.waited_out() + one.sent_back(); };
    ASSERT_TRUE(wait_until([&] { return closed(early) == 1 && closed(late) == 1; }, 20s))
        << "a silent viewer of the pause was kept past both ends";
    EXPECT_EQ(early.waited_out(), 1u) << "the early one was kept past its limit from connecting";
    EXPECT_EQ(late.sent_back(), 1u) << "the late one was not cut off when the grace ran out";
    early.stop();
    late.stop();

    flags.request_exit();
    ASSERT_EQ(looping.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(looping.get());
}

}  // namespace
}  // namespace qv::host
