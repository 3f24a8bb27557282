// The 8 agreement bytes of TCP simultaneous open on a loopback connection:
// the peer's side answers with the input and finishes. The connection is
// agreed on exactly when the answer begins with "QVTCPAG1", and the peer
// reads the 8 agreement bytes and nothing else from us.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "check.hpp"
#include "loopback_pair.hpp"
#include "tcppunch/tcppunch_tasks.hpp"

namespace {

using asio::ip::tcp;

// The peer's side: the answer, then the end of its stream.
asio::awaitable<void> answer(tcp::socket& peer, std::span<const std::uint8_t> bytes) {
    asio::error_code ec;
    co_await asio::async_write(peer, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    peer.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> await_agreement(qv::net::detail::AgreementInbox& inbox, std::optional<bool>& agreed) {
    auto next = co_await inbox.receive(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    agreed = next.has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    auto [ours, peer] = qv::fuzz::loopback_pair(io);
    asio::co_spawn(io, answer(peer, std::span(data, size)), asio::detached);

    auto inbox = std::make_shared<qv::net::detail::AgreementInbox>(io.get_executor());
    const auto at = ours.remote_endpoint();
    asio::co_spawn(io, qv::net::detail::tcp_agree(qv::net::EstablishedTcp{std::move(ours), at, {}}, inbox->sender()),
                   asio::detached);
    std::optional<bool> agreed;
    asio::co_spawn(io, await_agreement(*inbox, agreed), asio::detached);
    io.run();
    io.restart();

    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    qv::fuzz::check(agreed.has_value(), "the agreement ends");
    qv::fuzz::check(*agreed == answer.starts_with(qv::net::tcp_agreement_bytes), "agreed exactly on the right bytes");
    std::string sent(16, '\0');
    std::size_t got = 0;
    asio::async_read(peer, asio::buffer(sent), [&](const asio::error_code&, std::size_t n) { got = n; });
    io.run();
    qv::fuzz::check(std::string_view(sent.data(), got) == qv::net::tcp_agreement_bytes, "we send the 8 bytes only");
    return 0;
}
