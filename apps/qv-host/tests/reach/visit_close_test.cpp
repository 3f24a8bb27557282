// The controller loop on the wire: a controller served over loopback QUIC by
// the loop with its real transports learns how its visit ended.
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qv/net/identity.hpp"
#include "qv/net/quic_config.hpp"
#include "qv/net/quic_endpoint.hpp"
#include "reach/controller_loop.hpp"
#include "reach/host_transport.hpp"

namespace qv::host {
namespace {

using Clock = std::chrono::steady_clock;

// How the controller's connection ended, seen from its side over loopback
// QUIC, when the host's loop serves one visit and is then asked to exit.
std::optional<net::CloseReason> controller_sees_after_one_visit() {
    static const net::Identity identity = [] {
        auto generated = net::generate_identity();
        if (!generated) throw std::runtime_error(generated.error().display());
        return *generated;
    }();
    net::install_server_identity(identity);
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

    LoopContext context;
    context.code_state = std::make_shared<CodeState>("abcdefghjk");
    context.no_server = true;
    // Any free port: the loop binds it and hands the port it got to the LAN
    // responder, where the controller learns it (no port probed and let go,
    // which another program could take in between).
    context.listen_port = 0;
    context.deadline = Clock::now() + std::chrono::seconds(20);
    HostFlags flags;
    ControllerLoopServices services;
    services.transports = std::make_shared<QuicTransportFactory>(SignallingSettings{});
    services.clock = std::make_shared<SteadyLoopClock>();
    services.output = HostOutput{[](std::string_view) {}, [](std::string_view) {}};
    auto bound = std::make_shared<std::promise<std::uint16_t>>();
    auto bound_port = bound->get_future();
    services.spawn_lan_responder = [bound, told = std::make_shared<std::atomic<bool>>(false)](std::uint16_t port) {
        if (!told->exchange(true)) bound->set_value(port);
    };
    services.authenticate = [](net::Connection, std::optional<asio::ip::udp::endpoint>, auth::Admission,
                               std::function<void()>) -> asio::awaitable<std::optional<ControllerVisit>> {
        co_return ControllerVisit{"127.0.0.1:5000", Clock::now()};
    };
    // A visit that ends at once: the tray asked the program to exit.
    services.run_session = [&flags](net::Connection, ControllerVisit) -> asio::awaitable<Result<void>> {
        flags.request_exit();
        co_return Result<void>{};
    };
    services.end_program = [] {};
    auto looping = asio::co_spawn(io, run_controller_loop(context, flags, std::move(services)), asio::use_future);
    const std::uint16_t port = bound_port.wait_for(20s) == std::future_status::ready ? bound_port.get() : 0;

    auto controller = [&io, port]() -> asio::awaitable<std::optional<net::CloseReason>> {
        using namespace asio::experimental::awaitable_operators;
        auto made = net::make_endpoint(
            asio::ip::udp::socket(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)), false);
        if (!made || port == 0) co_return std::nullopt;
        auto connecting = made->endpoint.connect({asio::ip::make_address_v4("127.0.0.1"), port},
                                                 std::string(net::quic_server_name), Clock::now() + 10s);
        auto connected = co_await std::move(connecting);
        if (!connected) co_return std::nullopt;
        asio::steady_timer limit(io, 10s);
        auto closing = connected->closed();
        auto waiting = limit.async_wait(asio::use_awaitable);
        auto first = co_await (std::move(closing) || std::move(waiting));
        made->endpoint.close(0, "bye");
        if (first.index() != 0) co_return std::nullopt;
        co_return std::get<0>(first);
    };
    auto seen = asio::co_spawn(io, controller(), asio::use_future);
    std::optional<net::CloseReason> reason = seen.get();
    EXPECT_TRUE(looping.wait_for(20s) == std::future_status::ready);
    guard.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    return reason;
}

TEST(ControllerLoopOnQuic, AVisitEndsWithByeOnTheWire) {
    const std::optional<net::CloseReason> seen = controller_sees_after_one_visit();
    ASSERT_TRUE(seen) << "the controller never connected, or its connection stayed open";
    EXPECT_EQ(*seen, (net::CloseReason{net::CloseReason::Kind::PeerApplication, 0, "bye"})) << seen->display();
}

}  // namespace
}  // namespace qv::host
