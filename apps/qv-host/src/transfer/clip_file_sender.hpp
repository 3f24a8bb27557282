#pragma once
// The host's clipboard-file sender: lists of files the host's user copied
// and agreed to send arrive from the clipboard channel; lists that arrive
// close together are merged, cut into batches and sent to the viewer, each
// batch straight away on a "QVCP" stream or, when the viewer asked to be
// asked, first as a question on a "QVCQ" stream that carries the files
// only after a yes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/output.hpp"
#include "qv/net/quic_connection.hpp"
#include "qv/session/clip_question.hpp"
#include "qv/session/clipfile.hpp"
#include "streams/control_messages.hpp"
#include "transfer/file_sender.hpp"

namespace qv::host {

struct ClipFileSenderTimes {
    std::chrono::milliseconds merge_window{300};
    // Longer than the viewer's own 6 s for its user's decision, so that a
    // decision the viewer still sends in time is never missed here.
    std::chrono::milliseconds answer_wait{10'000};
    // From the end of the data until the viewer's receipt, in both modes: a
    // viewer that never answers must not hold up every later batch.
    std::chrono::milliseconds receipt_wait{30'000};
};

// Prints "剪贴板文件已发送：…" and shows "已发到控制端剪贴板".
void announce_clipboard_files_sent(std::size_t count, std::uint64_t total_bytes, double seconds, const Notify& notify,
                                   const HostOutput& output);

// Sends one batch in `mode`; every outcome is printed or shown.
asio::awaitable<void> send_clip_batch(net::Connection connection, std::vector<session::ClipFile> batch,
                                      ClipFileMode mode, Notify notify, HostOutput output, ClipFileSenderTimes times);

// Tells the sender that no more lists come: it sends every list queued
// before this and then closes the queue and ends. (Closing the queue instead
// ends the sender at once: a closed channel delivers nothing still queued.)
void end_clip_file_lists(session::ClipFileQueue& queue);

// Runs until `queue` is closed, or until it has sent every list queued
// before `end_clip_file_lists`.
asio::awaitable<void> clipboard_file_sender_task(net::Connection connection,
                                                 std::shared_ptr<session::ClipFileQueue> queue, Notify notify,
                                                 HostOutput output, ClipFileSenderTimes times = {});

}  // namespace qv::host
