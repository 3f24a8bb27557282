#pragma once
// The streams the host opens towards the viewer: one file ("QVFL"), a batch
// of files copied on the host ("QVCP"), and a question about such a batch
// ("QVCQ") that the user answers in the banner and that carries the files
// once accepted. Files land in the receive folder under a reserved ".part"
// name and appear under their final name only when complete.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/output.hpp"
#include "files/banner_queue.hpp"
#include "files/file_desktop.hpp"
#include "qv/core/byte_stream.hpp"
#include "qv/core/bytes.hpp"
#include "qv/core/error.hpp"
#include "qv/core/files.hpp"
#include "qv/net/quic_connection.hpp"
#include "qv/proto/file_offer.hpp"

namespace qv::viewer {

inline constexpr std::size_t offer_read_size = 4096;
inline constexpr std::size_t file_read_size = 262'144;
inline constexpr auto question_answer_limit = std::chrono::seconds(6);

struct IncomingSetup {
    ViewerOutput out;
    FileDesktop desktop;
    fs::path folder;  // the receive folder, created when the first file comes
    // True while the user asked to be asked first: batches pushed without a
    // question are then refused.
    std::function<bool()> ask_before_clip_files;
    // Hands a question to the banner; false when there is no picture window
    // (the request is dropped and the question counts as accepted).
    std::function<bool(BannerRequest request)> ask;
    std::chrono::steady_clock::duration answer_limit = question_answer_limit;
};

// The real banner: queues the request (with the trace line under
// QV_TRACE_BANNER) and wakes the picture window; false without one.
bool ask_through_banner(BannerRequest request);

// Accepts the host's bidirectional streams until the connection ends, each
// served by a task of its own.
asio::awaitable<void> incoming_streams_task(net::Connection connection, std::shared_ptr<const IncomingSetup> setup);

// Serves one stream from its tag to its end; every outcome is a receipt, a
// line or a toast. True when the stream's end was read, so nothing of the
// host's data is left unread.
asio::awaitable<bool> handle_incoming_stream(ByteStream& stream, const IncomingSetup& setup);

// Stores one file of a batch whose offer was read: the bytes at the front of
// `buffer` first, then reads; what lies beyond the file stays in `buffer`.
// With `last`, the host's end of stream must follow the file. The final path,
// or the failure text the receipt carries.
asio::awaitable<Result<fs::path, std::string>> save_incoming_file(ByteStream& stream, Bytes& buffer,
                                                                  const fs::path& folder, const proto::FileOffer& offer,
                                                                  std::size_t index, std::size_t count, bool last,
                                                                  const ViewerOutput& out);

// Tells the user about a stored batch and, with the picture window visible,
// puts its files on the clipboard.
void announce_received_files(const std::vector<fs::path>& paths, const IncomingSetup& setup);

}  // namespace qv::viewer
