// A viewer that comes while another is in session, against the host's real
// controller loop: it is told the host is busy at once, at no cost to its
// address, and gets in as soon as the session is over.
#include <chrono>
#include <future>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qv/net/close_codes.hpp"
#include "real_loop.hpp"

namespace qv::host {
namespace {

using namespace std::chrono_literals;

// How one viewer's try went: let in, or told the host is busy (refused at
// its first packet, or closed with the busy close after the handshake), or
// neither (`what` says how it ended).
struct Try {
    bool in = false;
    bool handshake = false;
    bool told_busy = false;
    std::string what;
    std::chrono::steady_clock::duration took{};
};

asio::awaitable<Try> try_once(asio::ip::udp::endpoint source, asio::ip::udp::endpoint host) {
    const auto started = std::chrono::steady_clock::now();
    const auto executor = co_await asio::this_coro::executor;
    Try outcome;
    auto made = net::make_endpoint(asio::ip::udp::socket(executor, source), false);
    if (!made) {
        outcome.what = made.error().display();
        co_return outcome;
    }
    auto connecting =
        made->endpoint.connect(host, std::string(net::quic_server_name), std::chrono::steady_clock::now() + 10s);
    auto connected = co_await std::move(connecting);
    if (!connected) {
        outcome.told_busy = net::refused_as_busy(connected.error());
        outcome.what = connected.error().error.display();
    } else {
        outcome.handshake = true;
        auto proving =
            net::client_handshake(*connected, made->seen->load().value(), "6.0.7", testing::right_password());
        const auto proved = co_await std::move(proving);
        outcome.in = proved && *proved;
        if (!outcome.in) {
            for (int i = 0; i < 50 && !connected->close_reason(); ++i) {
                asio::steady_timer pause(executor, 20ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
            const auto reason = connected->close_reason();
            outcome.told_busy = reason == net::CloseReason{net::CloseReason::Kind::PeerApplication,
                                                           net::close_code_busy, std::string(net::close_reason_busy)};
            outcome.what = reason ? reason->display() : auth::display_auth_error(proved.error());
        }
    }
    made->endpoint.close(net::close_code_bye, net::close_reason_bye);
    outcome.took = std::chrono::steady_clock::now() - started;
    co_return outcome;
}

class BusyHost : public ::testing::Test, public testing::RealLoopRig {
protected:
    Try visit(const char* source, std::uint16_t port) {
        const asio::ip::udp::endpoint from(asio::ip::make_address_v4(source), 0);
        const asio::ip::udp::endpoint host(asio::ip::make_address_v4("127.0.0.1"), port);
        auto visiting = asio::co_spawn(io, try_once(from, host), asio::use_future);
        if (visiting.wait_for(40s) != std::future_status::ready) {
            ADD_FAILURE() << "the visit from " << source << " never ended";
            return {};
        }
        return visiting.get();
    }
};

long long whole_ms(std::chrono::steady_clock::duration length) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(length).count();
}

TEST_F(BusyHost, AViewerDuringASessionIsToldAtOnceAndGetsInRightAfterIt) {
    const auto counted_from = std::chrono::steady_clock::now();
    ASSERT_FALSE(auth.turned_away->take_lines(counted_from).turned_away);
    auto looping = start_loop(nullptr, false, true);
    const std::uint16_t port = local_port(1);
    ASSERT_NE(port, 0);
    const Try first = visit("127.0.0.2", port);
    ASSERT_TRUE(first.in) << first.what;
    ASSERT_TRUE(wait_until([&] { return visitors().size() == 1; }, 5s));

    // Each try during the session is told at once, at its first packet,
    // before any handshake; none counts against the address (the try after
    // the session would be refused for a while if one did).
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        const Try second = visit("127.0.0.3", port);
        EXPECT_FALSE(second.in);
        EXPECT_FALSE(second.handshake) << "let through the handshake: " << second.what;
        EXPECT_TRUE(second.told_busy) << second.what;
        EXPECT_LT(second.took, 2s) << whole_ms(second.took) << " ms: " << second.what;
    }
    EXPECT_EQ(visitors().size(), 1u);
    // Turned away at their first packet, they are in the minute's count of
    // strangers all the same.
    EXPECT_EQ(auth.turned_away->take_lines(counted_from + TurnedAwayTally::period).turned_away,
              "最近一分钟拒绝了 3 个连接，来自 1 个地址");

    end_sessions();
    const std::uint16_t next = local_port(2);
    ASSERT_NE(next, 0);
    const Try after = visit("127.0.0.3", next);
    EXPECT_TRUE(after.in) << after.what;
    EXPECT_LT(after.took, 5s) << whole_ms(after.took) << " ms";
    ASSERT_TRUE(wait_until([&] { return visitors().size() == 2; }, 5s));
    EXPECT_TRUE(visitors()[1].starts_with("127.0.0.3:")) << visitors()[1];

    flags.request_exit();
    ASSERT_EQ(looping.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace qv::host
