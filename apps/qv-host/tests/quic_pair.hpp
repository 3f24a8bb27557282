/*
 * Gives each test two loopback QUIC endpoints and the two ends of one connection between them,
 * then takes everything down. The constructor starts the workers, SetUp makes both endpoints and
 * joins them, and the destructor closes them before it stops the pool. The test thread hands
 * coroutines to the shared `io` through run() and blocks there while the workers carry them out.
 */
#pragma once
// A host and a viewer connected by real QUIC over loopback, driven by a small
// thread pool like the program's runtime.
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qv/net/identity.hpp"
#include "qv/net/quic_config.hpp"
#include "qv/net/quic_endpoint.hpp"

namespace qv::host::testing {

class QuicPair : public ::testing::Test {
protected:
    // `workers` threads run the pool; with one, whatever blocks a worker
    // stalls everything on it.
    explicit QuicPair(int workers = 3) : guard_(asio::make_work_guard(io)) {
        // The guard already counts as work here, so run() does not return at once on the still
        // idle `io`.
        for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~QuicPair() override {
        if (server.endpoint.valid()) server.endpoint.close(0, "bye");
        if (client.endpoint.valid()) client.endpoint.close(0, "bye");
        host = {};
        viewer = {};
        server = {};
        client = {};
        guard_.reset();
        // With the guard gone, `io` stops by itself once no work is left. Closing work gets up to
        // 300 × 10 ms = 3 s for that before stop() abandons the rest.
        for (int i = 0; i < 300 && !io.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        io.stop();
        for (auto& thread : threads_) thread.join();
    }

    void SetUp() override {
        // Generated once per process and shared by later tests; only the install is repeated.
        static const net::Identity identity = [] {
            auto generated = net::generate_identity();
            if (!generated) throw std::runtime_error(generated.error().display());
            return *generated;
        }();
        net::install_server_identity(identity);
        server = make(true);
        client = make(false);
        connect();
    }

    // A new connection between the two endpoints in place of the current one.
    void connect() {
        std::tie(host, viewer) = run(connect_pair());
        // A failed ASSERT returns from connect() alone, so its caller still goes on.
        ASSERT_TRUE(host.valid() && viewer.valid());
    }

    // Runs a coroutine on the pool and waits for it, with a generous limit.
    template <class T>
    T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
        // Call this from outside the pool: a worker waiting here could not run the task itself.
        auto future = asio::co_spawn(io, std::move(task), asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "task did not finish in time";
            std::abort();
        }
        // Rethrows whatever exception the coroutine ended with.
        return future.get();
    }

    // Declared first so that it is destroyed last, after the endpoints and connections that use
    // it.
    asio::io_context io;
    net::QuicEndpoint server;
    net::QuicEndpoint client;
    net::Connection host;
    net::Connection viewer;

private:
    net::QuicEndpoint make(bool is_server) {
        // Port 0 lets the system pick a free one; connect_pair() reads it back through
        // local_endpoint().
        asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        auto endpoint = net::make_endpoint(std::move(socket), is_server);
        if (!endpoint) throw std::runtime_error(endpoint.error().display());
        return std::move(*endpoint);
    }

    asio::awaitable<std::pair<net::Connection, net::Connection>> connect_pair() {
        using namespace asio::experimental::awaitable_operators;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto accepting = server.endpoint.accept();
        auto connecting =
            client.endpoint.connect(server.endpoint.local_endpoint(), std::string(net::quic_server_name), deadline);
        // Both must be under way together, as neither handshake can finish without the other side.
        auto [accepted, connected] = co_await (std::move(accepting) && std::move(connecting));
        // EXPECT, because ASSERT's plain return does not compile in a coroutine; a failed side
        // becomes an empty connection, which connect() then rejects.
        EXPECT_TRUE(accepted) << (accepted ? "" : accepted.error().display());
        EXPECT_TRUE(connected) << (connected ? "" : connected.error().error.display());
        co_return std::pair{accepted ? *accepted : net::Connection{}, connected ? *connected : net::Connection{}};
    }

    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace qv::host::testing
