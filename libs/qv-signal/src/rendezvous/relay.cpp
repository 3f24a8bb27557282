// The relay hand-shake and the small helpers of the rendezvous.
#include <cstdlib>

#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "qv/core/race.hpp"
#include "qv/signal/rendezvous.hpp"

namespace qv::signal {

namespace {

using asio::ip::tcp;

asio::awaitable<Result<tcp::socket>> connect_plain(std::string server) {
    auto executor = co_await asio::this_coro::executor;
    const auto colon = server.rfind(':');
    if (colon == std::string::npos || colon == 0) co_return fail("地址应为 主机:端口");
    std::string host = server.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    tcp::resolver resolver(executor);
    asio::error_code ec;
    const auto results =
        co_await resolver.async_resolve(host, server.substr(colon + 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ec.message());
    tcp::socket socket(executor);
    co_await asio::async_connect(socket, results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ec.message());
    co_return std::move(socket);
}

}  // namespace

asio::awaitable<Result<RelayOutcome>> relay_connect(std::string server, std::string token, Role role,
                                                    std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    const auto start = std::chrono::steady_clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto connecting = connect_plain(server);
    auto racing = race_on_strand(std::move(connecting) || timer.async_wait(asio::use_awaitable));
    auto connected = co_await std::move(racing);
    if (connected.index() == 1) co_return fail(fmt::format("连接中继 {} 超时", server));
    auto stream = std::move(std::get<0>(connected));
    if (!stream) co_return fail(fmt::format("连接中继 {} 失败", server), stream.error());

    asio::error_code ec;
    stream->set_option(tcp::no_delay(true), ec);
    const std::string line = fmt::format("QVRELAY {} {}\n", token, role_text(role));
    co_await asio::async_write(*stream, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("发送中继握手失败", ec.message());
    const auto addr = stream->remote_endpoint(ec);
    if (ec) co_return fail("取中继地址失败", ec.message());
    co_return RelayOutcome{std::move(*stream), addr, std::chrono::steady_clock::now() - start};
}

bool usable_relay_token(std::string_view token) {
    if (token.empty() || token.size() > 256) return false;
    for (const char c : token) {
        if (c <= 0x20 || c >= 0x7F) return false;
    }
    return true;
}

std::array<std::uint8_t, 8> punch_token(std::string_view normalized_code) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : normalized_code) {
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 0x100000001b3ull;
    }
    std::array<std::uint8_t, 8> token{};
    for (int i = 0; i < 8; ++i) token[i] = static_cast<std::uint8_t>(hash >> (56 - 8 * i));
    return token;
}

}  // namespace qv::signal
