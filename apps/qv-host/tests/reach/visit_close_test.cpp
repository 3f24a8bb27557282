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
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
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

// The loop on a local port of its own, with the real transports and the
// runtime's clock; what it authenticates, its session and its end are the
// test's. It binds any free port and hands the port it got to the LAN
// responder, where the controller learns it (no port probed and let go,
// which another program could take in between).
struct LocalLoop {
    LoopContext context;
    ControllerLoopServices services;
    std::future<std::uint16_t> bound_port;
};
LocalLoop local_loop(std::chrono::seconds limit) {
    static const net::Identity identity = [] {
        auto generated = net::generate_identity();
        if (!generated) throw std::runtime_error(generated.error().display());
        return *generated;
    }();
    net::install_server_identity(identity);
    LocalLoop loop;
    loop.context.code_state = std::make_shared<CodeState>("abcdefghjk");
    loop.context.no_server = true;
    loop.context.listen_port = 0;
    loop.context.deadline = Clock::now() + limit;
    loop.services.transports = std::make_shared<QuicTransportFactory>(SignallingSettings{});
    loop.services.clock = std::make_shared<SteadyLoopClock>();
    loop.services.output = HostOutput{[](std::string_view) {}, [](std::string_view) {}};
    auto bound = std::make_shared<std::promise<std::uint16_t>>();
    loop.bound_port = bound->get_future();
    loop.services.spawn_lan_responder = [bound,
                                         told = std::make_shared<std::atomic<bool>>(false)](std::uint16_t port) {
        if (!told->exchange(true)) bound->set_value(port);
    };
    return loop;
}

// How the host closed the controller's connection, when it did within
// `limit`; the controller then leaves.
asio::awaitable<std::optional<net::CloseReason>> host_close_within(net::QuicEndpoint& controller,
                                                                   net::Connection& connection,
                                                                   std::chrono::seconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto closing = connection.closed();
    auto waiting = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(closing) || std::move(waiting));
    controller.endpoint.close(0, "bye");
    if (first.index() != 0) co_return std::nullopt;
    co_return std::get<0>(first);
}

// How the controller's connection ended, seen from its side over loopback
// QUIC, when the host's loop serves one visit and is then asked to exit.
std::optional<net::CloseReason> controller_sees_after_one_visit() {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

    LocalLoop loop = local_loop(std::chrono::seconds(20));
    LoopContext& context = loop.context;
    ControllerLoopServices& services = loop.services;
    auto& bound_port = loop.bound_port;
    HostFlags flags;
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
        auto closing = host_close_within(*made, *connected, 10s);
        co_return co_await std::move(closing);
    };
    auto seen = asio::co_spawn(io, controller(), asio::use_future);
    std::optional<net::CloseReason> reason = seen.get();
    EXPECT_TRUE(looping.wait_for(20s) == std::future_status::ready);
    guard.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    return reason;
}

// A viewer still at its password prompt when the host's user quits: the
// host's runtime stops as soon as the loop is over, as the program ends, and
// the goodbye must be on the wire by then.
std::optional<net::CloseReason> viewer_at_the_prompt_sees_when_the_host_quits() {
    // One thread: what the loop leaves queued when it ends never runs.
    asio::io_context host_io;
    auto host_guard = asio::make_work_guard(host_io);
    std::thread host_thread([&host_io] { host_io.run(); });
    asio::io_context viewer_io;
    auto viewer_guard = asio::make_work_guard(viewer_io);
    std::thread viewer_thread([&viewer_io] { viewer_io.run(); });

    LocalLoop loop = local_loop(std::chrono::seconds(30));
    LoopContext& context = loop.context;
    ControllerLoopServices& services = loop.services;
    auto& bound_port = loop.bound_port;
    HostFlags flags;
    // The viewer's user is at the prompt: the exchange never ends by itself.
    auto checking = std::make_shared<std::promise<void>>();
    services.authenticate = [checking](net::Connection, std::optional<asio::ip::udp::endpoint>, auth::Admission,
                                       std::function<void()>) -> asio::awaitable<std::optional<ControllerVisit>> {
        checking->set_value();
        asio::steady_timer prompt(co_await asio::this_coro::executor, std::chrono::hours(1));
        auto waiting = prompt.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        (void)co_await std::move(waiting);
        co_return std::nullopt;
    };
    services.run_session = [](net::Connection, ControllerVisit) -> asio::awaitable<Result<void>> {
        co_return Result<void>{};
    };
    // The program ends right after its loop: nothing runs on its runtime then.
    services.end_program = [&host_io] { host_io.stop(); };
    asio::co_spawn(host_io, run_controller_loop(context, flags, std::move(services)), asio::detached);
    const std::uint16_t port = bound_port.wait_for(20s) == std::future_status::ready ? bound_port.get() : 0;

    auto viewer = [&viewer_io, port, &flags,
                   checked = checking->get_future()]() mutable -> asio::awaitable<std::optional<net::CloseReason>> {
        using namespace asio::experimental::awaitable_operators;
        auto made = net::make_endpoint(
            asio::ip::udp::socket(viewer_io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
            false);
        if (!made || port == 0) co_return std::nullopt;
        auto connecting = made->endpoint.connect({asio::ip::make_address_v4("127.0.0.1"), port},
                                                 std::string(net::quic_server_name), Clock::now() + 10s);
        auto connected = co_await std::move(connecting);
        if (!connected) co_return std::nullopt;
        // Waited for without blocking the viewer's runtime, which still has
        // to send the end of its handshake.
        asio::steady_timer pause(viewer_io);
        for (int i = 0; i < 500 && checked.wait_for(0s) != std::future_status::ready; ++i) {
            pause.expires_after(20ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        if (checked.wait_for(0s) != std::future_status::ready) co_return std::nullopt;
        // The host's user chooses "退出" in the tray.
        flags.request_exit();
        auto closing = host_close_within(*made, *connected, 5s);
        co_return co_await std::move(closing);
    };
    auto seen = asio::co_spawn(viewer_io, viewer(), asio::use_future);
    std::optional<net::CloseReason> reason;
    if (seen.wait_for(30s) == std::future_status::ready) {
        reason = seen.get();
    } else {
        ADD_FAILURE() << "the viewer's wait for the host's close did not end";
    }
    host_guard.reset();
    host_io.stop();
    host_thread.join();
    viewer_guard.reset();
    viewer_io.stop();
    viewer_thread.join();
    return reason;
}

TEST(ControllerLoopOnQuic, AViewerAtThePromptHearsByeBeforeTheHostEnds) {
    const std::optional<net::CloseReason> seen = viewer_at_the_prompt_sees_when_the_host_quits();
    ASSERT_TRUE(seen) << "the viewer never connected, or heard nothing within 5 s of the quit";
    EXPECT_EQ(*seen, (net::CloseReason{net::CloseReason::Kind::PeerApplication, 0, "bye"})) << seen->display();
}

TEST(ControllerLoopOnQuic, AVisitEndsWithByeOnTheWire) {
    const std::optional<net::CloseReason> seen = controller_sees_after_one_visit();
    ASSERT_TRUE(seen) << "the controller never connected, or its connection stayed open";
    EXPECT_EQ(*seen, (net::CloseReason{net::CloseReason::Kind::PeerApplication, 0, "bye"})) << seen->display();
}

}  // namespace
}  // namespace qv::host
