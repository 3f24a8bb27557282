#pragma once
// Whole files from the viewer to the host, one "QVFL" stream each: files
// dropped on the picture window and the --send-file paths. Lists of paths
// wait in the session's queue and go out strictly one after another.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "core/output.hpp"
#include "core/send_backlog.hpp"
#include "qv/net/quic_connection.hpp"

namespace qv::viewer {

inline constexpr auto file_receipt_limit = std::chrono::seconds(30);

struct FileSendList {
    std::vector<std::string> paths;
    // The paths come from the backlog and are settled there when done.
    bool from_backlog = false;
};

// Unbounded, so the window thread never waits to put a drop in.
using FileSendQueue = asio::experimental::concurrent_channel<void(asio::error_code, FileSendList)>;
std::shared_ptr<FileSendQueue> make_file_send_queue(const asio::any_io_executor& executor);

// Puts the backlog's paths into `queue`, each as a list of one.
void queue_backlog(FileSendQueue& queue, const SendFileBacklog& backlog);

struct FileSenderSetup {
    ViewerOutput out;
    std::function<void(std::string_view title, std::string_view body)> notify;
    std::shared_ptr<SendFileBacklog> backlog;
    std::chrono::steady_clock::duration receipt_limit = file_receipt_limit;
};

// Sends every queued list until the queue is closed and empty.
asio::awaitable<void> send_files_task(net::Connection connection, std::shared_ptr<FileSendQueue> queue,
                                      FileSenderSetup setup);

// How sending one path ended. `Interrupted` means the stream broke (or the
// host never answered), so the path still counts as not sent.
enum class SendOutcome : std::uint8_t { Delivered, Failed, Interrupted };

asio::awaitable<SendOutcome> send_one_file(net::Connection& connection, const std::string& path,
                                           const FileSenderSetup& setup);

// ---- drops ----

// The queue a drop on the picture window goes to: the last windowed
// session's, for as long as that session's sender holds it.
void publish_dropped_files_sender(std::shared_ptr<FileSendQueue> queue);

// Queues one drop's paths; lost without a message when no queue was
// published, the queue is closed, or the list is empty.
void queue_dropped_files(std::vector<std::string> paths);

}  // namespace qv::viewer
