// connect_signal: resolve and connect within 5 s, keep-alive, the pinned TLS
// handshake within 5 s, then the hello.
#include "qv/signal/client.hpp"

#include <fmt/format.h>

#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "keepalive.hpp"
#include "qv/core/command_line.hpp"
#include "qv/core/files.hpp"
#include "qv/core/race.hpp"

namespace qv::signal {

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

constexpr auto tcp_limit = 5s;
constexpr auto handshake_limit = 5s;

struct HostPort {
    std::string host;
    std::string port;
};

std::optional<HostPort> split_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;  // an IPv6 literal needs its brackets
    }
    return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

// Resolves and connects, trying every address in turn; the last error when none answers.
asio::awaitable<Result<tcp::socket>> resolve_and_connect(std::string address) {
    auto executor = co_await asio::this_coro::executor;
    const auto parts = split_address(address);
    if (!parts) co_return fail("地址应为 主机:端口");
    tcp::resolver resolver(executor);
    asio::error_code resolve_error;
    const auto results = co_await resolver.async_resolve(parts->host, parts->port,
                                                         asio::redirect_error(asio::use_awaitable, resolve_error));
    if (resolve_error) co_return fail(os_error_text(resolve_error));
    if (results.empty()) co_return fail("名称没有解析出地址");
    tcp::socket socket(executor);
    asio::error_code connect_error;
    co_await asio::async_connect(socket, results, asio::redirect_error(asio::use_awaitable, connect_error));
    if (connect_error) co_return fail(os_error_text(connect_error));
    co_return std::move(socket);
}

}  // namespace

std::string display_signal_error(const SignalError& error) {
    switch (error.kind) {
    case SignalError::Kind::Connect: return fmt::format("连不上信令服务器 {}：{}", error.address, error.text);
    case SignalError::Kind::Tls: return fmt::format("信令 TLS 握手失败：{}", error.text);
    case SignalError::Kind::Wire: return display_wire_error(error.wire);
    }
    return error.text;
}

SignalClient::SignalClient(std::shared_ptr<TlsStream> stream)
    : stream_(std::move(stream)), reader_(std::make_unique<SignalReader>(*stream_)) {}

asio::awaitable<Result<void, SignalError>> write_signal(SignalClient& client, const Signal& message) {
    auto written = co_await write_signal(client.writer(), message);
    if (!written) co_return std::unexpected(SignalError::from_wire(written.error()));
    co_return Result<void, SignalError>{};
}

asio::awaitable<Result<std::optional<Signal>, SignalError>> read_signal(SignalClient& client) {
    auto next = co_await client.reader().read_signal();
    if (!next) co_return std::unexpected(SignalError::from_wire(next.error()));
    co_return std::move(*next);
}

asio::awaitable<Result<SignalClient, SignalError>> connect_signal(std::string address, std::string code, Role role,
                                                                  std::vector<std::string> pins) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;

    asio::steady_timer tcp_timer(executor, tcp_limit);
    auto connecting = resolve_and_connect(address);
    auto connect_racing = race_on_strand(std::move(connecting) || tcp_timer.async_wait(asio::use_awaitable));
    auto connected = co_await std::move(connect_racing);
    if (connected.index() == 1)
        co_return std::unexpected(SignalError::connect(address, std::string(connect_timeout_text)));
    auto socket = std::move(std::get<0>(connected));
    if (!socket) co_return std::unexpected(SignalError::connect(address, socket.error().display()));

    asio::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    detail::set_keepalive(*socket, 30s, 10s);

    asio::steady_timer tls_timer(executor, handshake_limit);
    auto handshaking = TlsStream::handshake(std::move(*socket), PinnedVerifier{std::move(pins)});
    auto handshake_racing = race_on_strand(std::move(handshaking) || tls_timer.async_wait(asio::use_awaitable));
    auto shook = co_await std::move(handshake_racing);
    if (shook.index() == 1) co_return std::unexpected(SignalError::tls(std::string(handshake_timeout_text)));
    auto stream = std::move(std::get<0>(shook));
    if (!stream) co_return std::unexpected(SignalError::tls(stream.error().display()));

    SignalClient client(std::move(*stream));
    const Signal hello = signal_hello(code, role, app_version);
    auto sent = co_await write_signal(client, hello);
    if (!sent) co_return std::unexpected(sent.error());
    co_return std::move(client);
}

Result<void> check_named_server(std::string_view named, std::span<const std::string> pins, std::string_view instead) {
    if (named.empty() || !pins.empty()) return {};
    return fail(fmt::format("这个版本没有固定任何信令服务器的证书，不能用 --server 或 QV_SIGNAL 指定信令服务器（「{}」）："
                            "证书没被固定的服务器一律不信任。{}",
                            cli::shown_value(named), instead));
}

}  // namespace qv::signal
