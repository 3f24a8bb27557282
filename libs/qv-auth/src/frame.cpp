#include "qv/auth/frame.hpp"

#include <algorithm>
#include <limits>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "deadline.hpp"

namespace qv::auth {

namespace {

asio::awaitable<Result<AuthMsg, AuthFrameError>> read_frame(ByteStream& stream) {
    auto header = co_await recv_exact(stream, 4);
    if (!header) co_return std::unexpected(header.error());
    const std::uint32_t length = get_u32_be(*header);
    if (length == 0 || length > AUTH_FRAME_MAX) co_return std::unexpected(AuthFrameError::too_large(length));
    auto body = co_await recv_exact(stream, length);
    if (!body) co_return std::unexpected(body.error());
    auto msg = parse_auth_msg(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    if (!msg) co_return std::unexpected(AuthFrameError::parse(msg.error().display()));
    co_return std::move(*msg);
}

}  // namespace

std::uint64_t timeout_seconds(std::chrono::steady_clock::duration timeout) {
    return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(timeout).count());
}

asio::awaitable<Result<void, AuthFrameError>> send_msg(ByteStream& stream, AuthMsg msg) {
    const std::string json = encode_auth_msg(msg);
    if (json.size() > AUTH_FRAME_MAX) co_return std::unexpected(AuthFrameError::too_large(json.size()));
    Bytes frame;
    frame.reserve(4 + json.size());
    put_u32_be(frame, static_cast<std::uint32_t>(json.size()));
    frame.insert(frame.end(), json.begin(), json.end());
    if (auto written = co_await stream.write_all(frame); !written) {
        co_return std::unexpected(AuthFrameError::write(written.error().display()));
    }
    co_return Result<void, AuthFrameError>{};
}

asio::awaitable<Result<Bytes, AuthFrameError>> recv_exact(ByteStream& stream, std::size_t count) {
    Bytes bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        auto n = co_await stream.read_some(std::span(bytes).subspan(filled));
        if (!n || *n == 0) co_return std::unexpected(AuthFrameError::closed());
        filled += *n;
    }
    co_return bytes;
}

asio::awaitable<Result<AuthMsg, AuthError>> recv_msg(ByteStream& stream, std::chrono::steady_clock::duration timeout) {
    auto frame = co_await detail::within(read_frame(stream), timeout);
    if (!frame) co_return std::unexpected(AuthError::timeout(timeout_seconds(timeout)));
    if (!*frame) co_return std::unexpected(AuthError::transport(display_auth_frame_error(frame->error())));
    co_return std::move(**frame);
}

asio::awaitable<void> send_reject(ByteStream& stream, std::string reason, std::uint64_t retry_after,
                                  std::chrono::steady_clock::duration linger) {
    const auto capped =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(retry_after, std::numeric_limits<std::uint32_t>::max()));
    const AuthMsg refusal = AuthResult{false, std::move(reason), capped};
    (void)co_await send_msg(stream, refusal);
    (void)co_await stream.finish();
    asio::steady_timer timer(co_await asio::this_coro::executor, linger);
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace qv::auth
