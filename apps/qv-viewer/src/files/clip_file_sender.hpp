#pragma once
// Files copied on the viewer, sent to the host as one "QVCP" batch once the
// user agreed in the request toast; the host stores them and puts them on
// its clipboard. While a batch travels, the keyboard hook holds a paste in
// the picture window back (it reads `clip_send_progress`).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/output.hpp"
#include "qv/net/quic_connection.hpp"
#include "qv/session/clip_question.hpp"

namespace qv::viewer {

inline constexpr auto clip_receipt_limit = std::chrono::seconds(30);

struct ClipFileSenderSetup {
    ViewerOutput out;
    std::function<void(std::string_view title, std::string_view body)> notify;
    std::chrono::steady_clock::duration receipt_limit = clip_receipt_limit;
};

// One accepted list: announced, sent as one batch, then the outcome shown.
asio::awaitable<void> send_clip_files_task(net::Connection connection, std::vector<std::string> paths,
                                           ClipFileSenderSetup setup);

// The clipboard-file path of one session: starts `clip_files_sender_task`
// with a queue of its own and returns the clipboard change handler's offer
// for copied files (`offer_clipboard_files` through `toasts`, with a fresh
// record of the last offered set), whose accepted lists go to that queue.
// The sender task ends with the connection.
std::function<void(std::vector<std::string> paths)> start_clip_files_sender(const asio::any_io_executor& executor,
                                                                            net::Connection connection,
                                                                            session::QuestionToasts& toasts,
                                                                            ClipFileSenderSetup setup);

// Starts one `send_clip_files_task` for every list the user accepted, until
// the queue is closed or the connection ends; lists accepted one after the
// other travel side by side.
asio::awaitable<void> clip_files_sender_task(net::Connection connection,
                                             std::shared_ptr<session::ClipFileQueue> accepted,
                                             ClipFileSenderSetup setup);

// The file path of the clipboard change handler, for the files on the
// clipboard while the picture window is visible: leaves out what came from
// the host (paths containing "\downloads\quillvane\", any case), and unless
// the same unchanged files were offered last, asks the user in a request
// toast; an accepted list goes to `accepted`. True when the toast was asked for.
bool offer_clipboard_files(std::vector<std::string> paths, session::QuestionToasts& toasts,
                           std::shared_ptr<session::ClipFileQueue> accepted,
                           std::shared_ptr<session::LastOfferedFiles> offered_file_set);

// The toolkit's request toasts (Windows); elsewhere every question is
// answered no at once.
session::QuestionToasts& system_question_toasts();

// The transfers counted into `clip_send_progress`: `in_progress` is true
// from the first begin until the last end, never false while one runs.
void begin_clip_transfer(std::uint64_t total_bytes);
void end_clip_transfer();

}  // namespace qv::viewer
