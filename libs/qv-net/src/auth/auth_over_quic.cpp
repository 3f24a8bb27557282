// The QUIC side of the authentication exchange: finding the stream it runs on.
#include "qv/net/auth_over_quic.hpp"

#include <optional>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "qv/auth/frame.hpp"
#include "qv/core/race.hpp"

namespace qv::net {

namespace {

// The peer's first stream, or nothing when `limit` passed first. Callers run
// it with race_on_strand: the runtime is a thread pool.
asio::awaitable<std::optional<Result<QuicStream>>> accept_within(Connection connection,
                                                                 std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto accepting = connection.accept_bidi();
    auto waiting = timer.async_wait(asio::use_awaitable);
    auto racing = std::move(accepting) || std::move(waiting);
    auto first = co_await std::move(racing);
    if (first.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(first));
}

}  // namespace

asio::awaitable<Result<std::string, auth::AuthError>> authenticate(
    Connection connection, auth::PolicySource policy, auth::SharedLimiter& limiter, auth::Fingerprint identity_digest,
    auth::AuthTimings timings, std::chrono::steady_clock::duration stream_limit, auth::Admission admit,
    std::function<void()> on_first_message, auth::RefusalNotice on_refusal) {
    auto accepting = race_on_strand(accept_within(connection, stream_limit));
    auto accepted = co_await std::move(accepting);
    if (!accepted) co_return std::unexpected(auth::AuthError::timeout(auth::timeout_seconds(stream_limit)));
    auto stream = std::move(*accepted);
    if (!stream) co_return std::unexpected(auth::AuthError::transport(stream.error().display()));
    auto outcome =
        co_await auth::host_authenticate(*stream, std::move(policy), limiter, identity_digest, timings,
                                         std::move(admit), std::move(on_first_message), std::move(on_refusal));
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
