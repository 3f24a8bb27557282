#pragma once
// The host's file sender: files named with --send-file wait in the send
// queue; during a session each goes to the viewer on a "QVFL" stream of its
// own (tag, offer, exactly the offered bytes, end), one after the other,
// each answered by the viewer's receipt.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/output.hpp"
#include "base/shared_state.hpp"
#include "qv/core/error.hpp"
#include "qv/net/quic_connection.hpp"

namespace qv::host {

using Notify = std::function<void(std::string_view title, std::string_view body)>;

struct FileSenderTimes {
    std::chrono::milliseconds queue_tick{400};
    // From the end of the data until the viewer's receipt.
    std::chrono::milliseconds receipt_wait{30'000};
};

// Error code of a stream reset because its file changed size while sent.
inline constexpr std::uint64_t file_changed_reset_code = 1;

// Sends the file at `path` on a new stream of `connection` and waits for
// the receipt. The error is what gets reported for this path.
asio::awaitable<Result<void>> send_one_file(net::Connection connection, std::string path, Notify notify,
                                            HostOutput output, FileSenderTimes times = {});

// The session task: every 400 ms it takes what the queue holds and sends
// it, path by path, reporting each failure; it ends once the connection has
// closed. Paths not yet sent when the task is aborted, and the one cut off
// in transit, go back to the front of the queue for the next controller.
asio::awaitable<void> file_sender_task(net::Connection connection, SharedSendQueue queue, Notify notify,
                                       HostOutput output, FileSenderTimes times = {});

}  // namespace qv::host
