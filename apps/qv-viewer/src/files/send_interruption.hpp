#pragma once
// A send to the host that stopped because this side ended the session (the
// picture window closed, the viewer quit) is said as such: the user's own
// close is not the host's doing.
#include "qv/core/error.hpp"
#include "qv/net/quic_connection.hpp"

namespace qv::viewer {

// `error` as the user reads it once the send over `connection` failed.
Error send_failure_shown(const net::Connection& connection, Error error);

}  // namespace qv::viewer
