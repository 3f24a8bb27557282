#include "server/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "limits/log_digest.hpp"
#include "pairing/hello_check.hpp"
#include "server/first_bytes.hpp"

namespace qv::signal_server {

namespace {

using namespace std::chrono_literals;

// Shuts a socket down when its phase runs out of time, which ends whatever
// waits on it. It acts through the descriptor, as the socket object may
// have moved into the TLS stream; the phase disarms it before the socket
// can close, and the flag keeps a timer that fired meanwhile from acting.
class PhaseLimit {
public:
    PhaseLimit(const asio::any_io_executor& executor, int descriptor, std::chrono::steady_clock::duration limit)
        : timer_(executor, limit), armed_(std::make_shared<bool>(true)) {
        timer_.async_wait([armed = armed_, descriptor](const asio::error_code& ec) {
            if (!ec && *armed) ::shutdown(descriptor, SHUT_RDWR);
        });
    }
    ~PhaseLimit() {
        *armed_ = false;
        timer_.cancel();
    }
    PhaseLimit(const PhaseLimit&) = delete;
    PhaseLimit& operator=(const PhaseLimit&) = delete;

private:
    asio::steady_timer timer_;
    std::shared_ptr<bool> armed_;
};

void set_int_option(int descriptor, int level, int name, int value) {
    // A setting the system refuses leaves the connection as it is.
    (void)::setsockopt(descriptor, level, name, &value, sizeof value);
}

// Notices a client gone silently: keep-alive while nothing is sent, and a
// limit on how long sent data may stay unacknowledged (the pings).
void tune_connection(asio::ip::tcp::socket& socket, const limits::SignallingLimits& limits) {
    const int fd = socket.native_handle();
    set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(limits.keepalive_idle.count()));
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(limits.keepalive_interval.count()));
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, limits.keepalive_probes);
    set_int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(limits.unacknowledged.count()));
}

// Waits for the first bytes and tells what they are, without taking them.
asio::awaitable<FirstBytes> peek_first_bytes(asio::ip::tcp::socket& socket) {
    std::array<std::uint8_t, relay_line_start.size()> bytes{};
    for (;;) {
        asio::error_code ec;
        co_await socket.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return FirstBytes::stranger;
        const ssize_t n = ::recv(socket.native_handle(), bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n <= 0) co_return FirstBytes::stranger;  // the end, or an error
        const FirstBytes sorted = sort_first_bytes(std::span(bytes.data(), static_cast<std::size_t>(n)));
        if (sorted != FirstBytes::need_more) co_return sorted;
        // A relay line arriving a few bytes at a time: the socket stays
        // readable with those bytes, so wait a moment rather than spin.
        asio::steady_timer pause(socket.get_executor(), 20ms);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// Reads and drops what a client still sends until it closes, or until its
// connection is closed on our side.
asio::awaitable<void> drain_until_closed(signal::TlsStream& stream) {
    std::array<std::uint8_t, 512> sink{};
    for (;;) {
        auto got = co_await stream.read_some(sink);
        if (!got || *got == 0) break;
    }
}

// Tells a client that is no peer yet why it is turned away, then closes once
// it has closed (it does so on reading the goodbye) or after the linger.
asio::awaitable<void> part_with(std::shared_ptr<signal::TlsStream> stream, std::string reason,
                                std::chrono::milliseconds linger) {
    PhaseLimit limit(stream->socket().get_executor(), stream->socket().native_handle(), linger);
    const signal::Signal goodbye = signal::Bye{std::move(reason)};
    auto writing = signal::write_signal(*stream, goodbye);
    if (co_await std::move(writing)) {
        co_await stream->finish();
        co_await drain_until_closed(*stream);
    }
    asio::error_code ignored;
    stream->socket().close(ignored);
}

std::string describe_read_failure(const signal::WireError& error) {
    if (error.kind == signal::WireError::Kind::LineTooLong) {
        return bye::protocol_fault(fmt::format("一行超过了 {} 字节", signal::max_signal_line));
    }
    return bye::protocol_fault(signal::display_wire_error(error));
}

}  // namespace

SignalServer::SignalServer(asio::io_context& io, asio::ip::tcp::acceptor acceptor,
                           std::shared_ptr<const signal::ServerCredentials> credentials, RelayDoor relay,
                           const ServerLog& log, limits::SignallingLimits limits)
    : io_(io),
      acceptor_(std::move(acceptor)),
      credentials_(std::move(credentials)),
      relay_(std::move(relay)),
      log_(log),
      limits_(limits),
      tally_(ConnectionLimits{limits_.connections_per_source, limits_.unspoken_per_source, limits_.connections_total,
                              limits_.unspoken_total}),
      matchmaker_(io.get_executor(), std::make_unique<InMemoryCodeDirectory>(), relay_.issue_token, limits_, log),
      ping_timer_(io) {}

SignalServer::~SignalServer() { *alive_ = false; }

asio::ip::tcp::endpoint SignalServer::local_endpoint() const { return acceptor_.local_endpoint(); }

void SignalServer::start() {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    ping_later();
}

void SignalServer::use_credentials(std::shared_ptr<const signal::ServerCredentials> credentials) {
    credentials_ = std::move(credentials);
}

void SignalServer::ping_later() {
    ping_timer_.expires_after(limits_.ping_interval);
    ping_timer_.async_wait([this](const asio::error_code& ec) {
        if (ec || stopping_) return;
        matchmaker_.ping_all(std::chrono::steady_clock::now());
        ping_later();
    });
}

void SignalServer::note_refused() {
    ++refused_;
    const auto now = std::chrono::steady_clock::now();
    if (now - refused_logged_ < 10s) return;
    refused_logged_ = now;
    log_.say("拒绝连接：来源地址或服务器的连接数已满 累计={} 当前连接={} 未发 hello={}", refused_, tally_.total(),
             tally_.unspoken());
}

asio::awaitable<void> SignalServer::accept_loop() {
    for (;;) {
        asio::error_code ec;
        asio::ip::tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (stopping_) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
            // Out of descriptors, or a connection reset before it was taken:
            // wait a moment and go on.
            log_.say("接受连接失败：{}", ec.message());
            asio::steady_timer pause(io_, 100ms);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        asio::error_code peer_error;
        const auto remote = socket.remote_endpoint(peer_error);
        if (peer_error) continue;
        const AddressKey key = address_key(remote.address());
        if (!tally_.admit(key)) {
            note_refused();
            continue;  // the socket closes here
        }
        asio::co_spawn(io_, serve(std::move(socket), key), asio::detached);
    }
}

asio::awaitable<void> SignalServer::serve(asio::ip::tcp::socket socket, AddressKey key) {
    const auto alive = alive_;
    tune_connection(socket, limits_);
    FirstBytes kind = FirstBytes::stranger;
    {
        PhaseLimit limit(socket.get_executor(), socket.native_handle(), limits_.tls_handshake);
        auto peeking = peek_first_bytes(socket);
        kind = co_await std::move(peeking);
    }
    if (!*alive) co_return;
    if (kind == FirstBytes::tls) {
        auto serving = serve_signalling(std::move(socket), key);
        co_await std::move(serving);
        co_return;
    }
    // The relay keeps its own limits on what it holds.
    tally_.leave(key, false);
    check_stopped();
    if (kind == FirstBytes::relay && !stopping_) {
        asio::error_code ignored;
        const auto source = socket.remote_endpoint(ignored).address();
        relay_.take(std::move(socket), source);
    }
}

asio::awaitable<void> SignalServer::serve_signalling(asio::ip::tcp::socket socket, AddressKey key) {
    const auto alive = alive_;
    const auto source = [&] {
        asio::error_code ignored;
        return socket.remote_endpoint(ignored).address();
    }();
    const int descriptor = socket.native_handle();
    bool spoken = false;
    std::shared_ptr<Peer> peer;
    do {
        std::shared_ptr<signal::TlsStream> stream;
        {
            PhaseLimit limit(io_.get_executor(), descriptor, limits_.tls_handshake);
            auto accepting = signal::TlsStream::accept(std::move(socket), credentials_);
            auto accepted = co_await std::move(accepting);
            if (!*alive || !accepted) break;
            stream = std::move(*accepted);
        }
        std::optional<Result<std::optional<signal::Signal>, signal::WireError>> first;
        std::unique_ptr<signal::SignalReader> reader;
        {
            // The read buffer is made once the hello is on its way, so a
            // connection that keeps silent holds none.
            PhaseLimit limit(io_.get_executor(), descriptor, limits_.hello);
            co_await stream->wait_readable();
            reader = std::make_unique<signal::SignalReader>(*stream);
            first = co_await reader->read_signal();
        }
        if (!*alive) co_return;
        // A client turned away before it is a peer is told why.
        std::optional<std::string> refusal;
        if (!*first) {
            refusal = describe_read_failure(first->error());
        } else if (!**first) {
            // The end of the stream, or the hello's time ran out.
            asio::error_code ignored;
            stream->socket().close(ignored);
            break;
        } else if (auto wrong = first_message_refusal(***first)) {
            refusal = std::move(wrong);
        } else if (stopping_) {
            refusal = std::string(bye::shutting_down);
        }
        if (refusal) {
            auto parting = part_with(stream, std::move(*refusal), limits_.goodbye_linger);
            co_await std::move(parting);
            break;
        }
        auto* hello = std::get_if<signal::Hello>(&***first);
        tally_.spoke(key);
        spoken = true;
        peer = std::make_shared<Peer>(next_id_++, stream, source, hello->role, std::move(hello->code), limits_);
        first.reset();
        matchmaker_.arrive(peer);
        // Read until the end. A reader holding no part of a message is let go
        // while the client is quiet, so an idle host holds no read buffer.
        for (;;) {
            if (reader->holds_nothing()) {
                reader.reset();
                co_await stream->wait_readable();
                if (!*alive) co_return;
                if (peer->closed()) break;
                reader = std::make_unique<signal::SignalReader>(*stream);
            }
            auto got = co_await reader->read_signal();
            if (!*alive) co_return;
            if (!got) {
                // The stream is of no further use for messages: the client is
                // told why (unless it was told something already), and its
                // connection kept until it has read that.
                if (!peer->leaving()) {
                    log_.say("协议错误，断开 code={} 原因={}", log_digest(peer->code()),
                             signal::display_wire_error(got.error()));
                    peer->say_goodbye(describe_read_failure(got.error()));
                }
                reader.reset();
                co_await drain_until_closed(*stream);
                break;
            }
            if (!*got) break;
            if (!peer->leaving()) matchmaker_.receive(peer, std::move(**got));
        }
    } while (false);
    if (peer) {
        matchmaker_.leave(peer);
        peer->close();
    }
    tally_.leave(key, spoken);
    check_stopped();
}

void SignalServer::stop(std::function<void()> done) {
    if (stopping_) return;
    stopping_ = true;
    on_stopped_ = std::move(done);
    asio::error_code ignored;
    acceptor_.close(ignored);
    ping_timer_.cancel();
    matchmaker_.goodbye_all(bye::shutting_down);
    log_.say("正在关闭：已告知 {} 个客户端", matchmaker_.clients());
    // Clients close on the goodbye; those that do not are closed after the
    // linger, and connections still before their hello are cut then too.
    stop_timer_ = std::make_unique<asio::steady_timer>(io_, limits_.goodbye_linger + 1s);
    stop_timer_->async_wait([this, alive = alive_](const asio::error_code& ec) {
        if (ec || !*alive || !on_stopped_) return;
        auto done_now = std::move(on_stopped_);
        on_stopped_ = nullptr;
        done_now();
    });
    check_stopped();
}

void SignalServer::check_stopped() {
    if (!stopping_ || !on_stopped_ || tally_.total() != 0) return;
    stop_timer_->cancel();
    auto done_now = std::move(on_stopped_);
    on_stopped_ = nullptr;
    asio::post(io_, std::move(done_now));
}

}  // namespace qv::signal_server
