#pragma once
// Two endpoints over loopback, driven by a small thread pool, for the QUIC tests.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qv/core/bytes.hpp"
#include "qv/testing/context_end.hpp"
#include "qv/testing/test_watchdog.hpp"

#include "quic/quic_internal.hpp"
#include "qv/net/quic_endpoint.hpp"

namespace qv::net::testing {

inline Identity test_identity() {
    static Identity identity = [] {
        auto generated = generate_identity();
        if (!generated) throw std::runtime_error(generated.error().display());
        return *generated;
    }();
    return identity;
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

inline asio::ip::udp::socket loopback_socket(asio::io_context& io) {
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return socket;
}

// Whether a datagram sent from a socket bound to `source` arrives from that
// address: under Wine every loopback peer arrives as 127.0.0.1. A probe that
// never arrives fails the test (and counts as keeping its source).
inline bool loopback_keeps_its_source(const char* source) {
    asio::io_context io;
    asio::ip::udp::socket receiver(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    asio::ip::udp::socket sender(io, {asio::ip::make_address_v4(source), 0});
    receiver.non_blocking(true);
    const char sent = 1;
    sender.send_to(asio::buffer(&sent, 1), receiver.local_endpoint());
    char got = 0;
    asio::ip::udp::endpoint from;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        asio::error_code ec;
        receiver.receive_from(asio::buffer(&got, 1), from, 0, ec);
        if (!ec) return from.address() == asio::ip::make_address_v4(source);
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
            ADD_FAILURE() << "the loopback probe from " << source << " could not be read: " << ec.message();
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            ADD_FAILURE() << "the loopback probe from " << source << " did not arrive within 5 s";
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// What `done` brings, unless `limit` passes first: then the program ends as
// a hang, naming `what` it waited for (the work it waited on still holds
// what it was handed).
template <class T>
T wait_or_abort(std::future<T>& done, std::chrono::seconds limit, std::string_view what) {
    if (done.wait_for(limit) != std::future_status::ready) {
        qv::testing::end_as_hang(std::string(what) + " did not finish within " + std::to_string(limit.count()) + " s");
    }
    return done.get();
}

class QuicFixture : public ::testing::Test {
protected:
    QuicFixture() : guard_(asio::make_work_guard(io)) {
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io.run(); });
    }
    // The waits here are bounded, and one that gives up has met a hang: the
    // program ends as a hang, which no second run forgives.
    ~QuicFixture() override {
        // Dropped endpoints close their sockets on the pool; let that finish.
        guard_.reset();
        for (int i = 0; i < 500 && !io.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        io.stop();
        for (auto& thread : threads_) thread.join();
        if (const int alive = endpoints_alive_->load(); alive > 0) {
            qv::testing::end_as_hang(std::to_string(alive) +
                                     " of the test's endpoints never ended after their handles were dropped: "
                                     "an operation on their socket never came back");
        }
        end_runtime();
    }

    // Runs a coroutine on the pool and waits for it, with a generous limit.
    template <class T>
    T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto future = asio::co_spawn(io, std::move(task), asio::use_future);
        return wait_or_abort(future, limit, "the test's task");
    }

    QuicEndpoint make(bool is_server) {
        auto endpoint = detail::make_watched_endpoint(loopback_socket(io), is_server, endpoint_gone());
        if (!endpoint) throw std::runtime_error(endpoint.error().display());
        ++*endpoints_alive_;
        return std::move(*endpoint);
    }

    // An endpoint with a server configuration the system itself would not make.
    QuicEndpoint make_with(std::optional<ServerConfig> config) {
        auto socket = loopback_socket(io);
        auto prepared = detail::prepare_endpoint_socket(socket);
        if (!prepared) throw std::runtime_error(prepared.error().display());
        auto endpoint = detail::make_endpoint_with(std::move(socket), std::move(config), endpoint_gone());
        if (!endpoint) throw std::runtime_error(endpoint.error().display());
        ++*endpoints_alive_;
        return std::move(*endpoint);
    }

    asio::awaitable<Result<Connection, ConnectError>> connect(
        QuicEndpoint& client, const QuicEndpoint& server, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto connecting =
            client.endpoint.connect(server.endpoint.local_endpoint(), std::string(quic_server_name), in(limit));
        co_return co_await std::move(connecting);
    }

    // The server accepts while the client connects to `to` (the server's
    // address, or something in front of it): both ends, empty where one failed.
    asio::awaitable<std::pair<Connection, Connection>> accept_and_connect(QuicEndpoint& server, QuicEndpoint& client,
                                                                          asio::ip::udp::endpoint to) {
        using namespace asio::experimental::awaitable_operators;
        auto accepting = server.endpoint.accept();
        auto connecting = client.endpoint.connect(to, std::string(quic_server_name), in(std::chrono::seconds(10)));
        auto both = std::move(accepting) && std::move(connecting);
        auto [accepted, connected] = co_await std::move(both);
        EXPECT_TRUE(accepted) << (accepted ? "" : accepted.error().display());
        EXPECT_TRUE(connected) << (connected ? "" : connected.error().error.display());
        co_return std::pair{accepted ? *accepted : Connection{}, connected ? *connected : Connection{}};
    }

    // The first datagram a real client sends (its Initial), for a test to
    // send from a socket of its own that never answers the host.
    Bytes client_initial() {
        asio::ip::udp::socket front(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        QuicEndpoint sender = make(false);
        auto attempt = asio::co_spawn(io,
                                      sender.endpoint.connect(front.local_endpoint(), std::string(quic_server_name),
                                                              in(std::chrono::milliseconds(200))),
                                      asio::use_future);
        for (int i = 0; i < 200 && front.available() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Bytes initial(2048);
        if (front.available() > 0) {
            initial.resize(front.receive(asio::buffer(initial)));
        } else {
            ADD_FAILURE() << "the client sent no Initial";
            initial.clear();
        }
        attempt.wait();
        return initial;
    }

    // The endpoints made here whose machinery has not gone yet.
    int endpoints_alive() const { return endpoints_alive_->load(); }

    static std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) {
        return std::chrono::steady_clock::now() + d;
    }

private:
    std::unique_ptr<asio::io_context> runtime_ = std::make_unique<asio::io_context>();

protected:
    asio::io_context& io = *runtime_;

private:
    // Counts down as the endpoint's machinery goes (it may outlive the
    // fixture when its end fails, hence shared).
    std::function<void()> endpoint_gone() {
        return [alive = endpoints_alive_] { --*alive; };
    }

    // Bounded (see end_context_within), and a hang past the limit.
    void end_runtime() {
        if (!qv::testing::end_context_within(std::move(runtime_), std::chrono::seconds(10))) {
            qv::testing::end_as_hang(
                "the test's io_context did not end within 10 s: an operation it started never came back");
        }
    }

    std::shared_ptr<std::atomic<int>> endpoints_alive_ = std::make_shared<std::atomic<int>>(0);
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace qv::net::testing
