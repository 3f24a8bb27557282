// Strangers on the network against the host's real controller loop on a
// local port: from one address, connections that never prove anything (only
// Initials, silent after the handshake, or an authentication stream that says
// nothing more), made again as soon as the host drops them. A viewer from
// another address must still get in, and quickly.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "reach/controller_loop.hpp"
#include "reach/host_auth.hpp"
#include "reach/host_transport.hpp"
#include "qv/auth/cred.hpp"
#include "qv/net/auth_over_quic.hpp"
#include "qv/net/quic_config.hpp"
#include "qv/net/quic_endpoint.hpp"
#include "qv/testing/hostile_quic.hpp"
#include "qv/testing/temp_folder.hpp"

namespace qv::host {
namespace {

using namespace std::chrono_literals;
using qv::testing::HostileMode;
using qv::testing::HostilePeers;

constexpr std::string_view strangers_password = "q7w3e9";

class StrangersAtTheDoor : public ::testing::TestWithParam<HostileMode> {
protected:
    StrangersAtTheDoor() : guard_(asio::make_work_guard(io_)) {
        static const net::Identity identity = [] {
            auto made = net::generate_identity();
            if (!made) throw std::runtime_error(made.error().display());
            return *made;
        }();
        net::install_server_identity(identity);
        auth_.identity_digest = net::identity_fingerprint(identity);
        auth_.credential_path = folder_.path / "auth.json";
        auth_.limiter = std::make_shared<auth::SharedLimiter>();
        loop_.no_server = true;
        loop_.code_state = std::make_shared<CodeState>("abcdefghjk");
        loop_.listen_port = 0;
        EXPECT_TRUE(auth::save_credential(auth_.credential_path, auth::derive_credential(strangers_password).value()));
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~StrangersAtTheDoor() override {
        guard_.reset();
        for (int i = 0; i < 500 && !io_.stopped(); ++i) std::this_thread::sleep_for(10ms);
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }

    // The loop as the program runs it on its local port, except that a
    // session only notes who got in and ends the program.
    std::future<Result<void>> start_loop() {
        ControllerLoopServices services;
        services.transports = std::make_shared<QuicTransportFactory>(SignallingSettings{});
        services.clock = std::make_shared<SteadyLoopClock>();
        services.output = output_;
        services.spawn_lan_responder = [this](std::uint16_t port) {
            if (!port_told_.exchange(true)) port_.set_value(port);
        };
        // The output outlives every authentication: they hold it by reference.
        services.authenticate = [this](net::Connection connection, std::optional<asio::ip::udp::endpoint> far_end) {
            return authenticate_controller(std::move(connection), far_end, auth_, output_);
        };
        services.run_session = [this](net::Connection, ControllerVisit visit) -> asio::awaitable<Result<void>> {
            {
                std::lock_guard lock(mutex_);
                visitors_.push_back(visit.peer_text);
            }
            flags_.request_exit();
            co_return Result<void>{};
        };
        services.end_program = [] {};
        return asio::co_spawn(io_, run_controller_loop(loop_, flags_, std::move(services)), asio::use_future);
    }

    void note(std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    qv::testing::TempFolder folder_;
    AuthContext auth_;
    LoopContext loop_;
    HostFlags flags_;
    std::promise<std::uint16_t> port_;
    std::atomic<bool> port_told_{false};
    std::mutex mutex_;
    std::vector<std::string> lines_;
    const HostOutput output_{[this](std::string_view line) { note(line); },
                             [this](std::string_view line) { note(line); }};
    std::vector<std::string> visitors_;
};

TEST_P(StrangersAtTheDoor, AViewerFromAnotherAddressGetsInWithinTenSeconds) {
    auto looping = start_loop();
    auto port_future = port_.get_future();
    ASSERT_EQ(port_future.wait_for(20s), std::future_status::ready);
    const asio::ip::udp::endpoint host(asio::ip::make_address_v4("127.0.0.1"), port_future.get());

    HostilePeers hostile(io_.get_executor(), host, asio::ip::make_address_v4("127.0.0.1"), GetParam(), 8);
    // Let them take what they can before the viewer comes.
    const auto settle_until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < settle_until) std::this_thread::sleep_for(50ms);
    if (GetParam() != HostileMode::initials_only) {
        EXPECT_GE(hostile.handshakes(), 8u) << "the strangers never got as far as their mode says";
    }

    const auto started = std::chrono::steady_clock::now();
    auto viewing = asio::co_spawn(
        io_,
        [](asio::ip::udp::endpoint host) -> asio::awaitable<Result<bool, auth::AuthError>> {
            const auto executor = co_await asio::this_coro::executor;
            asio::ip::udp::socket socket(executor, {asio::ip::make_address_v4("127.0.0.2"), 0});
            auto made = net::make_endpoint(std::move(socket), false);
            if (!made) co_return std::unexpected(auth::AuthError::transport(made.error().display()));
            auto connecting = made->endpoint.connect(host, std::string(net::quic_server_name),
                                                     std::chrono::steady_clock::now() + 10s);
            auto connected = co_await std::move(connecting);
            if (!connected) co_return std::unexpected(auth::AuthError::transport(connected.error().error.display()));
            const auto seen = made->seen->load();
            if (!seen) co_return std::unexpected(auth::AuthError::transport("no fingerprint"));
            auth::PasswordSource source = []() -> asio::awaitable<Result<std::optional<std::string>>> {
                co_return std::optional<std::string>(std::string(strangers_password));
            };
            auto proving = net::client_handshake(*connected, *seen, "6.0.7", std::move(source));
            auto proved = co_await std::move(proving);
            made->endpoint.close(0, "bye");
            co_return proved;
        }(host),
        asio::use_future);
    ASSERT_EQ(viewing.wait_for(20s), std::future_status::ready);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const auto proved = viewing.get();
    std::printf("[ figures ] %s: the viewer authenticated in %lld ms beside %zu strangers' connections (%zu "
                "handshakes)\n",
                std::string(hostile_mode_name(GetParam())).c_str(), static_cast<long long>(took.count()),
                hostile.attempts(), hostile.handshakes());
    EXPECT_TRUE(proved) << (proved ? "" : auth::display_auth_error(proved.error()));
    EXPECT_LT(took, 10s);

    ASSERT_EQ(looping.wait_for(20s), std::future_status::ready) << "the loop did not end after the session";
    EXPECT_TRUE(looping.get());
    hostile.stop();
    std::lock_guard lock(mutex_);
    ASSERT_EQ(visitors_.size(), 1u);
    EXPECT_TRUE(visitors_[0].starts_with("127.0.0.2:")) << visitors_[0];
}

INSTANTIATE_TEST_SUITE_P(EightFromOneAddress, StrangersAtTheDoor,
                         ::testing::Values(HostileMode::initials_only, HostileMode::silent,
                                           HostileMode::stream_without_proof),
                         [](const ::testing::TestParamInfo<HostileMode>& info) {
                             return std::string(qv::testing::hostile_mode_name(info.param));
                         });

}  // namespace
}  // namespace qv::host
