// Strangers on the network against the host's real controller loop and its
// real endpoints: connections that never prove anything (only Initials,
// silent after the handshake, an authentication stream that says nothing
// more, or garbage carrying the token of the host's Retry), made again as
// soon as the host drops them. A viewer whose user takes thirty seconds to
// type the password must keep its place and get in: on the local port with
// strangers from sixteen addresses, and from forty that hold 80 places at
// once, and on a punched socket (bound on every interface) with strangers
// from one address.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv/auth/cred.hpp"
#include "qv/net/auth_over_quic.hpp"
#include "qv/net/quic_config.hpp"
#include "qv/net/quic_endpoint.hpp"
#include "qv/testing/hostile_quic.hpp"
#include "qv/testing/process_memory.hpp"
#include "qv/testing/temp_folder.hpp"
#include "reach/controller_loop.hpp"
#include "reach/host_auth.hpp"
#include "reach/host_transport.hpp"

namespace qv::host {
namespace {

using namespace std::chrono_literals;
using qv::testing::HostileMode;
using qv::testing::HostilePeers;

constexpr std::string_view strangers_password = "q7w3e9";
// How long the user reads the prompt and types.
constexpr auto typing = 30s;
constexpr HostileMode all_modes[] = {HostileMode::initials_only, HostileMode::silent, HostileMode::stream_without_proof,
                                     HostileMode::garbage_with_token};

const net::Identity& host_identity() {
    static const net::Identity identity = [] {
        auto made = net::generate_identity();
        if (!made) throw std::runtime_error(made.error().display());
        return *made;
    }();
    return identity;
}

asio::ip::address address(int a, int b, int c) {
    return asio::ip::make_address_v4(asio::ip::address_v4::bytes_type{
        127, static_cast<unsigned char>(a), static_cast<unsigned char>(b), static_cast<unsigned char>(c)});
}

// Signalling as far as the loop sees it: every rendezvous meets `peer` on a
// socket bound on every interface, as the host's punched socket is, and the
// host's real transports make the endpoint on it.
class PunchedTransports final : public TransportFactory {
public:
    PunchedTransports(asio::any_io_executor executor, std::function<void(std::uint16_t)> on_port,
                      asio::ip::udp::endpoint peer)
        : executor_(std::move(executor)), on_port_(std::move(on_port)), peer_(peer) {}

    asio::awaitable<Result<signal::RendezvousOutcome, signal::RendezvousError>> rendezvous(std::string) override {
        asio::ip::udp::socket socket(executor_, {asio::ip::address_v4::any(), 0});
        on_port_(socket.local_endpoint().port());
        co_return signal::UdpOutcome{std::move(socket), peer_, "p2p-in"};
    }
    asio::awaitable<Result<ControllerEndpointPtr>> bind_local(std::uint16_t port) override {
        auto binding = real_.bind_local(port);
        co_return co_await std::move(binding);
    }
    Result<ControllerEndpointPtr> on_punched_socket(asio::ip::udp::socket socket) override {
        return real_.on_punched_socket(std::move(socket));
    }
    asio::awaitable<Result<ControllerEndpointPtr>> over_tcp(asio::ip::tcp::socket stream) override {
        auto bridging = real_.over_tcp(std::move(stream));
        co_return co_await std::move(bridging);
    }
    asio::awaitable<bool> port_taken(std::uint16_t port) override { return real_.port_taken(port); }

private:
    asio::any_io_executor executor_;
    std::function<void(std::uint16_t)> on_port_;
    asio::ip::udp::endpoint peer_;
    QuicTransportFactory real_{SignallingSettings{}};
};

// The real transports, keeping the local endpoint so that a test can read
// what it holds.
class WatchedTransports final : public TransportFactory {
public:
    asio::awaitable<Result<signal::RendezvousOutcome, signal::RendezvousError>> rendezvous(std::string code) override {
        return real_.rendezvous(std::move(code));
    }
    asio::awaitable<Result<ControllerEndpointPtr>> bind_local(std::uint16_t port) override {
        auto binding = real_.bind_local(port);
        auto bound = co_await std::move(binding);
        if (bound) {
            std::lock_guard lock(mutex_);
            local_ = std::dynamic_pointer_cast<QuicControllerEndpoint>(*bound);
        }
        co_return bound;
    }
    Result<ControllerEndpointPtr> on_punched_socket(asio::ip::udp::socket socket) override {
        return real_.on_punched_socket(std::move(socket));
    }
    asio::awaitable<Result<ControllerEndpointPtr>> over_tcp(asio::ip::tcp::socket stream) override {
        return real_.over_tcp(std::move(stream));
    }
    asio::awaitable<bool> port_taken(std::uint16_t port) override { return real_.port_taken(port); }
    net::EndpointStats local_stats() {
        std::lock_guard lock(mutex_);
        return local_ ? local_->stats() : net::EndpointStats{};
    }

private:
    QuicTransportFactory real_{SignallingSettings{}};
    std::mutex mutex_;
    std::shared_ptr<QuicControllerEndpoint> local_;
};

// One host: the loop as the program runs it, except that a session only
// notes who got in and ends the program. On a punched socket the rendezvous
// names `viewer` as the peer.
class Host {
public:
    // `transports`: the host's real ones (the local port, or `punched`)
    // when none are given.
    Host(asio::io_context& io, const qv::testing::TempFolder& folder, std::string name, bool punched,
         asio::ip::udp::endpoint viewer, std::shared_ptr<TransportFactory> transports = nullptr) {
        auth_.identity_digest = net::identity_fingerprint(host_identity());
        auth_.credential_path = folder.path / (name + ".json");
        auth_.limiter = std::make_shared<auth::SharedLimiter>();
        EXPECT_TRUE(auth::save_credential(auth_.credential_path, auth::derive_credential(strangers_password).value()));
        loop_.no_server = !punched;
        loop_.server = "signal.test";
        loop_.code_state = std::make_shared<CodeState>("abcdefghjk");
        loop_.listen_port = 0;

        ControllerLoopServices services;
        auto tell_port = [this](std::uint16_t port) {
            if (!port_told_.exchange(true)) port_.set_value(port);
        };
        if (transports) {
            services.transports = std::move(transports);
        } else if (punched) {
            services.transports = std::make_shared<PunchedTransports>(io.get_executor(), tell_port, viewer);
        } else {
            services.transports = std::make_shared<QuicTransportFactory>(SignallingSettings{});
        }
        services.clock = std::make_shared<SteadyLoopClock>();
        services.output = output_;
        services.spawn_lan_responder = tell_port;
        // The output outlives every authentication: they hold it by reference.
        services.authenticate = [this](net::Connection connection, std::optional<asio::ip::udp::endpoint> far_end,
                                       auth::Admission claim, std::function<void()> began) {
            return authenticate_controller(std::move(connection), far_end, auth_, output_, {}, std::move(claim),
                                           std::move(began));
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
        looping_ = asio::co_spawn(io, run_controller_loop(loop_, flags_, std::move(services)), asio::use_future);
    }
    ~Host() {
        flags_.request_exit();
        if (looping_.valid()) looping_.wait_for(10s);
    }

    std::optional<std::uint16_t> port() {
        if (port_future_.wait_for(20s) != std::future_status::ready) return std::nullopt;
        return port_future_.get();
    }
    // Whether the loop ended, and how.
    std::optional<Result<void>> ended(std::chrono::seconds limit) {
        if (looping_.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return looping_.get();
    }
    std::vector<std::string> visitors() {
        std::lock_guard lock(mutex_);
        return visitors_;
    }

private:
    void note(std::string_view line) {
        std::lock_guard lock(mutex_);
        if (lines_.size() < 50) lines_.emplace_back(line);
    }

    AuthContext auth_;
    LoopContext loop_;
    HostFlags flags_;
    std::promise<std::uint16_t> port_;
    std::shared_future<std::uint16_t> port_future_ = port_.get_future().share();
    std::atomic<bool> port_told_{false};
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> visitors_;
    const HostOutput output_{[this](std::string_view line) { note(line); },
                             [this](std::string_view line) { note(line); }};
    std::future<Result<void>> looping_;
};

// A viewer whose user reads the prompt and types for `typing` after the
// handshake before the proof goes out.
asio::awaitable<Result<bool, auth::AuthError>> slow_viewer(asio::ip::udp::endpoint from, asio::ip::udp::endpoint host) {
    const auto executor = co_await asio::this_coro::executor;
    asio::ip::udp::socket socket(executor, from);
    auto made = net::make_endpoint(std::move(socket), false);
    if (!made) co_return std::unexpected(auth::AuthError::transport(made.error().display()));
    auto connecting =
        made->endpoint.connect(host, std::string(net::quic_server_name), std::chrono::steady_clock::now() + 10s);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(auth::AuthError::transport(connected.error().error.display()));
    const auto seen = made->seen->load();
    if (!seen) co_return std::unexpected(auth::AuthError::transport("no fingerprint"));
    asio::steady_timer reading(executor, typing);
    co_await reading.async_wait(asio::use_awaitable);
    auth::PasswordSource source = []() -> asio::awaitable<Result<std::optional<std::string>>> {
        co_return std::optional<std::string>(std::string(strangers_password));
    };
    auto proving = net::client_handshake(*connected, *seen, "6.0.7", std::move(source));
    auto proved = co_await std::move(proving);
    made->endpoint.close(0, "bye");
    co_return proved;
}

class StrangersAtTheDoor : public ::testing::Test {
protected:
    StrangersAtTheDoor() : guard_(asio::make_work_guard(io_)) {
        net::install_server_identity(host_identity());
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~StrangersAtTheDoor() override {
        guard_.reset();
        for (int i = 0; i < 500 && !io_.stopped(); ++i) std::this_thread::sleep_for(10ms);
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }

    // One host per mode, all at once: strangers from `addresses` addresses,
    // `slots` connections each, then the slow viewer from an address of its own.
    void viewers_get_in(bool punched, int addresses, int slots, std::span<const HostileMode> modes = all_modes) {
        struct Row {
            HostileMode mode;
            std::unique_ptr<Host> host;
            std::vector<std::unique_ptr<HostilePeers>> strangers;
            asio::ip::udp::endpoint viewer;
            std::future<Result<bool, auth::AuthError>> viewing;
        };
        std::vector<Row> rows;
        for (std::size_t m = 0; m < modes.size(); ++m) {
            Row row{modes[m]};
            const int network = (punched ? 30 : 10) + static_cast<int>(m);
            // The viewer's address and port, known before it connects: the
            // rendezvous names them.
            {
                asio::ip::udp::socket probe(io_, {address(network, 1, 1), 0});
                row.viewer = probe.local_endpoint();
            }
            row.host = std::make_unique<Host>(io_, folder_, fmt::format("row{}", network), punched, row.viewer);
            const auto port = row.host->port();
            ASSERT_TRUE(port) << "the loop made no endpoint";
            const asio::ip::udp::endpoint target(asio::ip::make_address_v4("127.0.0.1"), *port);
            for (int a = 1; a <= addresses; ++a) {
                row.strangers.push_back(std::make_unique<HostilePeers>(io_.get_executor(), target,
                                                                       address(network, 0, a), row.mode, slots));
            }
            // Garbage could only push someone out of a set that is full: a
            // few silent strangers, one connection each, fill it beside it.
            if (row.mode == HostileMode::garbage_with_token) {
                for (int a = 1; a <= 3; ++a) {
                    row.strangers.push_back(std::make_unique<HostilePeers>(
                        io_.get_executor(), target, address(network, 2, a), HostileMode::silent, 1));
                }
            }
            rows.push_back(std::move(row));
        }
        // Let them take what they can before the viewers come.
        std::this_thread::sleep_for(3s);
        const auto started = std::chrono::steady_clock::now();
        for (auto& row : rows) {
            const asio::ip::udp::endpoint target(asio::ip::make_address_v4("127.0.0.1"), *row.host->port());
            row.viewing = asio::co_spawn(io_, slow_viewer(row.viewer, target), asio::use_future);
        }
        for (auto& row : rows) {
            const auto name = std::string(qv::testing::hostile_mode_name(row.mode));
            SCOPED_TRACE(name);
            if (row.viewing.wait_for(typing + 30s) != std::future_status::ready) {
                ADD_FAILURE() << "the viewer never finished";
                continue;
            }
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            const auto proved = row.viewing.get();
            std::size_t attempts = 0, handshakes = 0, tokens = 0;
            for (const auto& strangers : row.strangers) {
                attempts += strangers->attempts();
                handshakes += strangers->handshakes();
                tokens += strangers->tokens_used();
            }
            std::printf(
                "[ figures ] %s %s: the viewer, typing for %lld s, was done after %lld ms beside %zu strangers' "
                "connections (%zu handshakes, %zu garbage Initials with a token)\n",
                punched ? "punched" : "listening", name.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(typing).count()),
                static_cast<long long>(took.count()), attempts, handshakes, tokens);
            EXPECT_TRUE(proved) << (proved ? "" : auth::display_auth_error(proved.error()));
            if (row.mode == HostileMode::silent || row.mode == HostileMode::stream_without_proof) {
                EXPECT_GE(handshakes, static_cast<std::size_t>(addresses))
                    << "the strangers never got as far as their mode says";
            }
            if (row.mode == HostileMode::garbage_with_token) {
                EXPECT_GT(tokens, 0u) << "the host sent them no Retry";
            }
            const auto ended = row.host->ended(proved ? 20s : 1s);
            EXPECT_TRUE(ended && *ended) << "the loop did not end after the session";
            const auto visitors = row.host->visitors();
            EXPECT_EQ(visitors.size(), 1u);
            if (!visitors.empty()) {
                EXPECT_TRUE(visitors[0].starts_with(row.viewer.address().to_string() + ":")) << visitors[0];
            }
        }
        for (auto& row : rows) {
            for (auto& strangers : row.strangers) strangers->stop();
        }
        std::this_thread::sleep_for(1500ms);
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    qv::testing::TempFolder folder_;
};

TEST_F(StrangersAtTheDoor, AUserTypingGetsInOnTheLocalPortBesideSixteenAddresses) { viewers_get_in(false, 16, 3); }

// More places than the whole waiting set once had: the strangers that hold
// theirs (the rows of Initials only and garbage add only load here).
TEST_F(StrangersAtTheDoor, AUserTypingGetsInOnTheLocalPortBesideFortyAddressesHoldingEightyPlaces) {
    constexpr HostileMode holding[] = {HostileMode::silent, HostileMode::stream_without_proof};
    viewers_get_in(false, 40, 3, holding);
}

TEST_F(StrangersAtTheDoor, AUserTypingGetsInOnThePunchedSocketBesideOneAddress) { viewers_get_in(true, 1, 16); }

// One address re-opening connections as fast as the host drops them: the
// connection objects alive and the memory the host holds stay bounded by
// what it lets wait, not by how many came, all the way to 20,000.
TEST_F(StrangersAtTheDoor, TwentyThousandConnectionsFromOneAddressLeaveNothingBehind) {
    constexpr std::size_t churned = 20000;
    auto transports = std::make_shared<WatchedTransports>();
    Host host(io_, folder_, "churn", false, asio::ip::udp::endpoint(address(21, 1, 1), 0), transports);
    const auto port = host.port();
    ASSERT_TRUE(port) << "the loop made no endpoint";
    const asio::ip::udp::endpoint target(asio::ip::make_address_v4("127.0.0.1"), *port);
    const auto before = qv::testing::process_memory();

    HostilePeers hostile(io_.get_executor(), target, address(20, 0, 1), HostileMode::silent, 16, 0ms);
    std::size_t most_alive = 0;
    std::uint64_t most_heap = before.heap_in_use;
    const auto give_up = std::chrono::steady_clock::now() + 400s;
    while (hostile.attempts() < churned && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(50ms);
        most_alive = std::max(most_alive, transports->local_stats().live_connections);
        most_heap = std::max(most_heap, qv::testing::process_memory().heap_in_use);
    }
    const std::size_t attempts = hostile.attempts();
    hostile.stop();
    const auto during = qv::testing::process_memory();
    std::this_thread::sleep_for(5s);
    const auto after = qv::testing::process_memory();
    const auto settled = transports->local_stats();
    const auto mb = [](std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); };
    std::printf("[ figures ] %zu connections (%zu handshakes) from one address: at most %zu connection objects "
                "alive; heap %.1f MB before, at most %.1f MB, %.1f MB at the end, %.1f MB 5 s later; %zu alive then\n",
                attempts, hostile.handshakes(), most_alive, mb(before.heap_in_use), mb(most_heap),
                mb(during.heap_in_use), mb(after.heap_in_use), settled.live_connections);
    EXPECT_GE(attempts, churned) << "the strangers were too slow to make their connections in time";
    EXPECT_LE(most_alive, 2 * net::max_waiting_connections + 16);
    EXPECT_LT(most_heap - before.heap_in_use, 48u << 20);
    EXPECT_LT(after.heap_in_use - std::min(after.heap_in_use, before.heap_in_use), 16u << 20);
}

}  // namespace
}  // namespace qv::host
