// The QUIC side of the authentication exchange: finding the stream it runs on.
#include "qv/net/auth_over_quic.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "qv/auth/frame.hpp"

namespace qv::net {

asio::awaitable<Result<std::string, auth::AuthError>> authenticate(Connection connection, auth::AuthPolicy policy,
                                                                   auth::SharedLimiter& limiter,
                                                                   auth::Fingerprint identity_digest,
                                                                   auth::AuthTimings timings,
                                                                   std::chrono::steady_clock::duration stream_limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, stream_limit);
    auto accepting = connection.accept_bidi();
    auto waiting = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(accepting) || std::move(waiting));
    if (first.index() != 0) co_return std::unexpected(auth::AuthError::timeout(auth::timeout_seconds(stream_limit)));
    auto stream = std::move(std::get<0>(first));
    if (!stream) co_return std::unexpected(auth::AuthError::transport(stream.error().display()));
    auto outcome = co_await auth::host_authenticate(*stream, std::move(policy), limiter, identity_digest, timings);
    co_return outcome;
}

asio::awaitable<Result<bool, auth::AuthError>> client_handshake(Connection connection, auth::Fingerprint fingerprint,
                                                                std::string app_version, auth::PasswordSource password,
                                                                auth::AuthTimings timings) {
    auto stream = co_await connection.open_bidi();
    if (!stream) co_return std::unexpected(auth::AuthError::transport(stream.error().display()));
    auto outcome =
        co_await auth::client_authenticate(*stream, fingerprint, std::move(app_version), std::move(password), timings);
    co_return outcome;
}

}  // namespace qv::net
