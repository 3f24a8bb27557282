#pragma once
// The session task that reads the viewer's control streams ("QVRF", "QVCA",
// "QVQ1"), one unidirectional stream at a time, until the connection stops
// yielding streams.
#include <memory>

#include <asio/awaitable.hpp>

#include "base/output.hpp"
#include "qv/kernel/bindings.hpp"
#include "qv/net/quic_connection.hpp"
#include "qv/net/video_keyframe.hpp"
#include "streams/control_messages.hpp"

namespace qv::host {

// Key-frame requests go through `limiter`, which the session shares with the
// video sender, so the encoder never gets key-frame requests back to back.
asio::awaitable<void> control_reader_task(net::Connection connection, kernel::KernelHandle kernel,
                                          std::shared_ptr<net::KeyframeRequestLimiter> limiter, HostOutput output);

}  // namespace qv::host
