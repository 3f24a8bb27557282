#pragma once
// The host's real controller loop on loopback QUIC, with the real
// authentication against a saved password, and viewers made of the project's
// libraries that connect from a chosen 127.0.0.x address. A session only notes
// who got in (and, when told, ends the program). The ground of the tests that
// put strangers, rivals or a failing signalling server beside the loop.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qv/auth/cred.hpp"
#include "qv/auth/frame.hpp"
#include "qv/auth/msg.hpp"
#include "qv/net/auth_over_quic.hpp"
#include "qv/net/close_codes.hpp"
#include "qv/net/quic_config.hpp"
#include "qv/net/quic_endpoint.hpp"
#include "qv/testing/temp_folder.hpp"
#include "reach/controller_loop.hpp"
#include "reach/host_auth.hpp"
#include "reach/host_transport.hpp"

namespace qv::host::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view real_loop_password = "q7w3e9";

// How one viewer's visit went.
struct ViewerOutcome {
    Result<bool, auth::AuthError> proved = std::unexpected(auth::AuthError::transport("never connected"));
    std::optional<net::CloseReason> closed;  // how the host closed it, when it did within a moment
};

// A viewer's QUIC connection to the host, made from `source`.
struct ViewerLink {
    net::QuicEndpoint quic;
    net::Connection connection;
    auth::Fingerprint seen{};  // the host certificate the handshake saw

    ~ViewerLink() {
        if (quic.endpoint.valid()) quic.endpoint.close(0, "bye");
    }
    ViewerLink() = default;
    ViewerLink(ViewerLink&&) = default;
    ViewerLink& operator=(ViewerLink&&) = default;

    // The host's close, waited for a moment: a viewer that was not let in
    // hears it at once.
    asio::awaitable<std::optional<net::CloseReason>> host_close() {
        const auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < 50 && !connection.close_reason(); ++i) {
            asio::steady_timer pause(executor, 20ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        co_return connection.close_reason();
    }
};

inline asio::awaitable<Result<ViewerLink>> connect_viewer(asio::ip::udp::endpoint source,
                                                          asio::ip::udp::endpoint host) {
    const auto executor = co_await asio::this_coro::executor;
    asio::ip::udp::socket socket(executor, source);
    auto made = net::make_endpoint(std::move(socket), false);
    if (!made) co_return std::unexpected(made.error());
    ViewerLink link;
    link.quic = std::move(*made);
    auto connecting =
        link.quic.endpoint.connect(host, std::string(net::quic_server_name), std::chrono::steady_clock::now() + 10s);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return fail("连接被控端失败", connected.error().error);
    link.connection = std::move(*connected);
    const auto seen = link.quic.seen->load();
    if (!seen) co_return fail("握手没有留下被控端证书");
    link.seen = *seen;
    co_return link;
}

// A viewer on `source` (port 0: any) that connects to `host` and answers the
// challenge with what `password` gives; `password` may wait first, as a user
// who types does. Like the real viewer, it begins the exchange only once its
// user is past the prompts, `prompts` after the connection is in.
inline asio::awaitable<ViewerOutcome> visit_host(asio::ip::udp::endpoint source, asio::ip::udp::endpoint host,
                                                 auth::PasswordSource password,
                                                 std::chrono::milliseconds prompts = std::chrono::milliseconds(0)) {
    ViewerOutcome outcome;
    auto connecting = connect_viewer(source, host);
    auto link = co_await std::move(connecting);
    if (!link) {
        outcome.proved = std::unexpected(auth::AuthError::transport(link.error().display()));
        co_return outcome;
    }
    if (prompts.count() > 0) {
        asio::steady_timer answering(co_await asio::this_coro::executor, prompts);
        co_await answering.async_wait(asio::use_awaitable);
    }
    auto proving = net::client_handshake(link->connection, link->seen, "6.0.7", std::move(password));
    outcome.proved = co_await std::move(proving);
    if (!outcome.proved || !*outcome.proved) outcome.closed = co_await link->host_close();
    co_return outcome;
}

// The right password at once.
inline auth::PasswordSource right_password() {
    return []() -> asio::awaitable<Result<std::optional<std::string>>> {
        co_return std::optional<std::string>(std::string(real_loop_password));
    };
}

// Strangers that connect and hold their connections until the host closes
// them, each started on its own from the address given. How each goes on:
struct Stall {
    // Says nothing at all.
    bool silent = false;
    // Begins the exchange (the stream's tag and the first byte of its hello)
    // at this moment; the epoch: at once.
    std::chrono::steady_clock::time_point begin_at{};
    // Then finishes the hello this long after its first byte, and sends a
    // response this long after the challenge, one the host cannot take for a
    // proof: each message finished just within the host's limit, the
    // exchange lasts as long as the host allows, up to its refusal and the
    // moment it gives that to arrive. (Not a wrong proof: the host's attempt
    // limiter would count it and soon refuse the others at their hello.)
    // Zero: the hello is never finished.
    std::chrono::milliseconds message_after{0};
};

class StallingStrangers {
public:
    explicit StallingStrangers(asio::any_io_executor executor) : executor_(std::move(executor)) {}
    ~StallingStrangers() { stop(); }
    StallingStrangers(const StallingStrangers&) = delete;
    StallingStrangers& operator=(const StallingStrangers&) = delete;

    void start(asio::ip::address source, asio::ip::udp::endpoint host, Stall how = {}) {
        ++state_->started;
        asio::co_spawn(executor_, stall(state_, {source, 0}, host, how), asio::detached);
    }
    // Each ends at its next look; what it holds closes as it ends.
    void stop() { state_->stopping = true; }

    std::size_t started() const { return state_->started.load(); }
    // Those that began the exchange, those the host challenged (their hello
    // was taken), those that heard its refusal of their response, and those
    // refused as busy at their first packet.
    std::size_t begun() const { return state_->begun.load(); }
    std::size_t challenged() const { return state_->challenged.load(); }
    std::size_t refused() const { return state_->refused.load(); }
    std::size_t told_busy() const { return state_->told_busy.load(); }
    // Those closed by the host, before they began, as it went back to its server.
    std::size_t sent_back() const { return state_->sent_back.load(); }
    // Those closed by the host, before they began, as its time for them to begin ran out.
    std::size_t waited_out() const { return state_->waited_out.load(); }

private:
    struct State {
        std::atomic<bool> stopping{false};
        std::atomic<std::size_t> started{0};
        std::atomic<std::size_t> begun{0};
        std::atomic<std::size_t> challenged{0};
        std::atomic<std::size_t> refused{0};
        std::atomic<std::size_t> told_busy{0};
        std::atomic<std::size_t> sent_back{0};
        std::atomic<std::size_t> waited_out{0};
    };

    // Waits until `moment`, or until the stranger is stopped or closed first.
    static asio::awaitable<bool> hold_until(const State& state, const net::Connection& connection,
                                            std::chrono::steady_clock::time_point moment) {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        while (!state.stopping && !connection.close_reason()) {
            if (std::chrono::steady_clock::now() >= moment) co_return true;
            pause.expires_after(50ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        co_return false;
    }

    static asio::awaitable<void> stall(std::shared_ptr<State> state, asio::ip::udp::endpoint source,
                                       asio::ip::udp::endpoint host, Stall how) {
        const auto executor = co_await asio::this_coro::executor;
        auto made = net::make_endpoint(asio::ip::udp::socket(executor, source), false);
        if (!made) co_return;
        auto connecting =
            made->endpoint.connect(host, std::string(net::quic_server_name), std::chrono::steady_clock::now() + 10s);
        auto connected = co_await std::move(connecting);
        if (!connected) {
            if (net::refused_as_busy(connected.error())) ++state->told_busy;
            made->endpoint.close(0, "bye");
            co_return;
        }
        const auto begin_at = how.silent ? std::chrono::steady_clock::time_point::max() : how.begin_at;
        const bool beginning = co_await hold_until(*state, *connected, begin_at);
        if (!beginning) {
            const auto closed = connected->close_reason();
            if (closed && *closed == net::CloseReason{net::CloseReason::Kind::PeerApplication, net::close_code_busy,
                                                      std::string(net::close_reason_back_to_server)}) {
                ++state->sent_back;
            }
            if (closed &&
                *closed == net::CloseReason{net::CloseReason::Kind::PeerApplication, net::close_code_auth_failed,
                                            std::string(net::close_reason_auth_timeout)}) {
                ++state->waited_out;
            }
        } else {
            const auto hello = auth::encode_auth_msg(auth::ClientHello{auth::PROTOCOL_VERSION, "6.0.7"});
            std::vector<std::uint8_t> frame(auth::auth_stream_tag.begin(), auth::auth_stream_tag.end());
            const auto length = static_cast<std::uint32_t>(hello.size());
            for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
            frame.insert(frame.end(), hello.begin(), hello.end());
            constexpr std::size_t first_part = 5;  // the tag and the length's first byte
            auto opening = connected->open_bidi();
            auto opened = co_await std::move(opening);
            if (opened) {
                auto writing = opened->write_all(std::span(frame).first(first_part));
                if (co_await std::move(writing)) ++state->begun;
                if (how.message_after.count() > 0 &&
                    co_await hold_until(*state, *connected, std::chrono::steady_clock::now() + how.message_after)) {
                    auto finishing = opened->write_all(std::span(frame).subspan(first_part));
                    (void)co_await std::move(finishing);
                    auto reading = auth::recv_msg(*opened, 10s);
                    auto challenge = co_await std::move(reading);
                    if (challenge && std::holds_alternative<auth::Challenge>(*challenge)) {
                        ++state->challenged;
                        if (co_await hold_until(*state, *connected,
                                                std::chrono::steady_clock::now() + how.message_after)) {
                            auto responding = auth::send_msg(*opened, auth::Response{"not a proof"});
                            (void)co_await std::move(responding);
                            auto hearing = auth::recv_msg(*opened, 10s);
                            auto result = co_await std::move(hearing);
                            const auto* refusal = result ? std::get_if<auth::AuthResult>(&*result) : nullptr;
                            if (refusal && !refusal->ok) ++state->refused;
                        }
                    }
                }
            }
            (void)co_await hold_until(*state, *connected, std::chrono::steady_clock::time_point::max());
        }
        made->endpoint.close(0, "bye");
    }

    asio::any_io_executor executor_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class RealLoopRig {
public:
    RealLoopRig() {
        static const net::Identity identity = [] {
            auto made = net::generate_identity();
            if (!made) throw std::runtime_error(made.error().display());
            return *made;
        }();
        net::install_server_identity(identity);
        // The first install in the process wins: bind the proofs to that one.
        auth.identity_digest = net::identity_fingerprint(net::server_identity());
        auth.credential_path = folder.path / "auth.json";
        auth.limiter = std::make_shared<auth::SharedLimiter>();
        loop.no_server = true;
        loop.code_state = std::make_shared<CodeState>("abcdefghjk");
        loop.listen_port = 0;
        credential = auth::derive_credential(real_loop_password).value();
        EXPECT_TRUE(auth::save_credential(auth.credential_path, credential));
        guard_.emplace(io.get_executor());
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~RealLoopRig() {
        flags.request_exit();
        guard_.reset();
        for (int i = 0; i < 500 && !io.stopped(); ++i) std::this_thread::sleep_for(10ms);
        io.stop();
        for (auto& thread : threads_) thread.join();
    }
    RealLoopRig(const RealLoopRig&) = delete;
    RealLoopRig& operator=(const RealLoopRig&) = delete;

    // The loop as the program runs it (its local port, or what `transports`
    // yields), except for the session. `end_after_session`: the first
    // session ends the program. `held_sessions`: each session lasts until
    // end_sessions().
    std::future<Result<void>> start_loop(std::shared_ptr<TransportFactory> transports = nullptr,
                                         bool end_after_session = true, bool held_sessions = false) {
        ControllerLoopServices services;
        services.transports =
            transports ? std::move(transports) : host_transports(SignallingSettings{}, auth);
        services.clock = std::make_shared<SteadyLoopClock>();
        services.output = output;
        services.spawn_lan_responder = [this](std::uint16_t port) {
            std::lock_guard lock(mutex_);
            announced_ = port;
            if (port != 0) local_ports_.push_back(port);  // 0: that endpoint closed
        };
        // The output outlives every authentication: they hold it by reference.
        services.authenticate = [this](net::Connection connection, std::optional<asio::ip::udp::endpoint> far_end,
                                       auth::Admission claim, std::function<void()> began) {
            return authenticate_controller(std::move(connection), far_end, auth, output, timings, std::move(claim),
                                           std::move(began));
        };
        services.run_session = [this, end_after_session, held_sessions](
                                   net::Connection, ControllerVisit visit) -> asio::awaitable<Result<void>> {
            {
                std::lock_guard lock(mutex_);
                visitors_.push_back(visit.peer_text);
            }
            asio::steady_timer pause(co_await asio::this_coro::executor);
            while (held_sessions && !sessions_ended_.load()) {
                pause.expires_after(20ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
            if (end_after_session) flags.request_exit();
            co_return Result<void>{};
        };
        services.end_program = [] {};
        services.fallback_grace = fallback_grace;
        return asio::co_spawn(io, run_controller_loop(loop, flags, std::move(services)), asio::use_future);
    }

    // The port of the latest local endpoint, waiting up to `limit` for the
    // `nth` (from 1) to be bound; 0 when none came.
    std::uint16_t local_port(std::size_t nth = 1, std::chrono::milliseconds limit = 20s) {
        std::uint16_t port = 0;
        wait_until(
            [&] {
                std::lock_guard lock(mutex_);
                if (local_ports_.size() >= nth) port = local_ports_.back();
                return port != 0;
            },
            limit);
        return port;
    }

    // The port the LAN responder was last told (0: none, or no endpoint listens).
    std::uint16_t announced_port() {
        std::lock_guard lock(mutex_);
        return announced_;
    }

    // Held sessions end, this one and every later one.
    void end_sessions() { sessions_ended_ = true; }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> visitors() {
        std::lock_guard lock(mutex_);
        return visitors_;
    }
    std::size_t count_lines(std::string_view prefix) {
        const auto now = lines();
        return static_cast<std::size_t>(
            std::ranges::count_if(now, [&](const std::string& line) { return line.starts_with(prefix); }));
    }
    // The loop printed `n` lines starting with `prefix`, or does within `limit`.
    bool printed(std::string_view prefix, std::size_t n = 1, std::chrono::milliseconds limit = 20s) {
        return wait_until([&] { return count_lines(prefix) >= n; }, limit);
    }

    static bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    qv::testing::TempFolder folder;
    AuthContext auth;
    auth::AuthTimings timings;  // of every exchange; tests shorten them
    // The grace of a fallback turn's connections; tests shorten it.
    std::chrono::milliseconds fallback_grace = fallback_begin_grace;
    auth::Credential credential;  // the saved one
    LoopContext loop;
    HostFlags flags;
    const HostOutput output{[this](std::string_view line) { note(line); },
                            [this](std::string_view line) { note(line); }};

private:
    void note(std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    }

    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> visitors_;
    std::vector<std::uint16_t> local_ports_;
    std::uint16_t announced_ = 0;
    std::atomic<bool> sessions_ended_{false};
    std::vector<std::thread> threads_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;

public:
    // Last, so that it goes first: what it still holds uses the members above.
    asio::io_context io;
};

}  // namespace qv::host::testing
