#pragma once
// A relay service on loopback, as the server's listener runs it: an accept
// loop on its own io_context thread reads the first bytes of each connection
// and hands the connection over. Clients are plain blocking sockets whose
// every wait is limited.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "relay/relay_service.hpp"
#include "wait_until.hpp"

namespace qv::signal_server::testing {

using namespace std::chrono_literals;
using asio::ip::tcp;

// A clock that moves only when the test moves it.
class FakeClock {
public:
    RelayService::Clock::time_point now() const { return RelayService::Clock::time_point(1h + std::chrono::nanoseconds(offset_.load())); }
    void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }

private:
    std::atomic<std::int64_t> offset_{0};
};

// Limits that stay out of a test's way unless it sets them.
inline limits::RelayLimits roomy_limits() {
    limits::RelayLimits limits;
    limits.burst_bytes = limits.total_burst_bytes = 1ull << 40;
    return limits;
}

// How much of a connection the listener reads before handing it over.
enum class FirstRead {
    word,       // "QVRELAY ", the least that tells a relay line from a TLS hello
    available,  // whatever one read returns: the line and what came with it
};

class RelayServer {
public:
    explicit RelayServer(limits::RelayLimits limits = roomy_limits(), FirstRead first = FirstRead::word)
        : service_(io_.get_executor(), [this](std::string_view line) { remember(line); }, limits,
                   [this] { return clock.now(); }),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          first_(first) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] {
            io_.run();
            ended_.set_value();
        });
    }

    // Closes the service and expects its context to run out of work: every
    // hand-shake, relay and timer of it ended.
    ~RelayServer() {
        close();
        if (ended_future_.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the relay's io_context still had work 10 s after close()";
            io_.stop();
        }
        thread_.join();
    }

    void close() {
        service_.close();
        asio::post(io_, [this] {
            asio::error_code ignored;
            acceptor_.close(ignored);
        });
    }

    RelayService& service() { return service_; }
    std::string token() {
        auto token = service_.issue_token();
        EXPECT_TRUE(token);
        return token.value_or("");
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

    // The source address the next connections are counted under (the
    // loopback address by default).
    void set_source(std::string address) {
        std::lock_guard lock(mutex_);
        source_ = asio::ip::make_address(address);
    }

    std::vector<std::string> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }

    // Waits until `done` holds of the counters.
    void wait_for(const char* what, const std::function<bool(const RelayCounters&)>& done) {
        wait_until(what, [&] { return done(service_.counters()); });
    }

    FakeClock clock;

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            asio::error_code ec;
            auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(io_, hand_over(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> hand_over(tcp::socket socket) {
        std::string first(first_ == FirstRead::word ? 8 : 4096, '\0');
        asio::error_code ec;
        std::size_t size = 0;
        if (first_ == FirstRead::word) {
            size = co_await asio::async_read(socket, asio::buffer(first), asio::redirect_error(asio::use_awaitable, ec));
        } else {
            size = co_await socket.async_read_some(asio::buffer(first), asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) co_return;
        first.resize(size);
        asio::ip::address source;
        {
            std::lock_guard lock(mutex_);
            source = source_;
        }
        co_await service_.serve(std::move(socket), std::move(first), source);
    }

    void remember(std::string_view line) {
        std::lock_guard lock(mutex_);
        log_.emplace_back(line);
    }

    asio::io_context io_;
    RelayService service_;
    tcp::acceptor acceptor_;
    FirstRead first_;
    std::mutex mutex_;
    asio::ip::address source_ = asio::ip::make_address("127.0.0.1");
    std::vector<std::string> log_;
    std::promise<void> ended_;
    std::future<void> ended_future_ = ended_.get_future();
    std::thread thread_;
};

// A client socket whose every wait gives up after `limit` (system calls on
// its handle, so that no wait of asio's own is unbounded).
class Client {
public:
    explicit Client(std::uint16_t port, std::chrono::milliseconds limit = 5s) : socket_(io_), limit_(limit) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        socket_.set_option(tcp::no_delay(true));
    }
    explicit Client(tcp::socket socket, std::chrono::milliseconds limit = 5s)
        : socket_(std::move(socket)), limit_(limit) {}

    void set_limit(std::chrono::milliseconds limit) { limit_ = limit; }

    // All of `bytes`, or false when the limit passed with none of them taken.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            if (!ready(POLLOUT)) return false;
            const auto sent = ::send(handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno != EAGAIN) return false;
            if (sent > 0) bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Up to `count` bytes: fewer when the stream ends, or when the limit
    // passes with nothing more.
    std::string receive(std::size_t count) {
        std::string got(count, '\0');
        std::size_t have = 0;
        while (have < count && ready(POLLIN)) {
            const auto size = ::recv(handle(), got.data() + have, count - have, MSG_DONTWAIT);
            if (size == 0 || (size < 0 && errno != EAGAIN)) break;
            if (size > 0) have += static_cast<std::size_t>(size);
        }
        got.resize(have);
        return got;
    }

    // Whether the server ended the stream (end of stream or reset) within the
    // limit, dropping whatever came before.
    bool ended() {
        char sink[4096];
        while (ready(POLLIN)) {
            const auto size = ::recv(handle(), sink, sizeof sink, MSG_DONTWAIT);
            if (size == 0 || (size < 0 && errno != EAGAIN)) return true;
        }
        return false;
    }

    void shutdown_send() { ::shutdown(handle(), SHUT_WR); }
    int handle() { return socket_.native_handle(); }

private:
    bool ready(short events) {
        pollfd fd{handle(), events, 0};
        return ::poll(&fd, 1, static_cast<int>(limit_.count())) > 0;
    }

    asio::io_context io_;
    tcp::socket socket_;
    std::chrono::milliseconds limit_;
};

}  // namespace qv::signal_server::testing
