#pragma once
// Both sides of the authentication exchange on a QUIC connection: the viewer
// opens the first bidirectional stream and tags it "QVA1"; the host accepts
// that stream and checks the proof. What follows the outcome (printing it,
// closing a refused connection with code 2 "auth failed") is the caller's.
#include <chrono>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "qv/auth/handshake.hpp"
#include "qv/net/quic_connection.hpp"

namespace qv::net {

// Host side, right after the connection was accepted: the viewer's version
// text, or why it was refused. A viewer that opens no stream within
// `stream_limit` gets Timeout; a connection that fails first gets Transport;
// a right proof that `admit` turns down gets Busy (see host_authenticate).
// `on_first_message` runs once the viewer sent anything after its tag,
// `on_refusal` right before a refusal is sent.
asio::awaitable<Result<std::string, auth::AuthError>> authenticate(
    Connection connection, auth::PolicySource policy, auth::SharedLimiter& limiter, auth::Fingerprint identity_digest,
    auth::AuthTimings timings = {}, std::chrono::steady_clock::duration stream_limit = auth::auth_stream_accept_timeout,
    auth::Admission admit = {}, std::function<void()> on_first_message = {}, auth::RefusalNotice on_refusal = {});

// Viewer side: true when the host asked for the password and accepted it,
// false when it let the viewer in without one. `fingerprint` is the host
// certificate this connection's handshake saw.
asio::awaitable<Result<bool, auth::AuthError>> client_handshake(Connection connection, auth::Fingerprint fingerprint,
                                                                std::string app_version, auth::PasswordSource password,
                                                                auth::AuthTimings timings = {});

}  // namespace qv::net
