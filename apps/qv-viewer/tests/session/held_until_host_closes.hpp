#pragma once
// What the session tests hand the session after authentication in place of
// the picture window's session: it holds the connection until the host
// closes it, then closes its own endpoint.
#include <asio/awaitable.hpp>

#include "qv/net/close_codes.hpp"
#include "session/session.hpp"

namespace qv::viewer {

inline asio::awaitable<Result<SessionEnd>> held_until_host_closes(AuthenticatedHost& session) {
    auto closing = session.host.connection.closed();
    co_await std::move(closing);
    session.host.endpoint.endpoint.close(net::close_code_bye, net::close_reason_bye);
    co_return SessionEnd{SessionEndKind::ConnectionEnded};
}

}  // namespace qv::viewer
