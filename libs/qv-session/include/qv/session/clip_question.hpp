#pragma once
// The host's question whether to send the files its user copied, and what
// happens with the answer. The question is shown as a request toast; the
// toast service is reached through `QuestionToasts`.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/error.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace qv::session {

// A toast with two buttons.
struct ToastQuestion {
    std::string title;
    std::string body;
    std::string accept_label;
    std::string cancel_label;
    std::uint32_t timeout_secs = 0;

    bool operator==(const ToastQuestion&) const = default;
};

// The toast service as this code needs it. `on_result` gets true when the
// user confirms, false on cancel, time-out or when the toast cannot be shown;
// it may be called on any thread, at most once, or released uncalled.
class QuestionToasts {
public:
    virtual ~QuestionToasts() = default;
    virtual void show_question(ToastQuestion question, std::function<void(bool confirmed)> on_result) = 0;
};

// The signature of the copied files the host last asked about (or, on the
// host's clipboard channel, the text it last applied from the viewer).
struct LastOfferedFiles {
    std::mutex mutex;
    std::optional<std::string> value;
};

// Lists of copied paths the user agreed to send, read by the clipboard-file
// sender task. Unbounded: the toast thread never waits to put a list in.
using ClipFileQueue = asio::experimental::concurrent_channel<void(asio::error_code, std::vector<std::string>)>;
std::shared_ptr<ClipFileQueue> make_clip_file_queue(const asio::any_io_executor& executor);

// The completion of one question. Copies share one decision: the first call
// counts and later ones do nothing. When the last copy is released without
// a call (a toast service that drops the question), the files count as
// declined.
class ClipFilesDecision {
public:
    ClipFilesDecision(std::vector<std::string> paths, std::shared_ptr<ClipFileQueue> queue,
                      std::shared_ptr<LastOfferedFiles> last_offered);

    // Accepted: the paths go to the queue (dropped when it is closed) and the
    // remembered signature stays, so the same files are not asked about again.
    // Declined: the remembered signature is cleared, so copying the same files
    // asks again. Either way the queue and the slot are let go.
    void on_clip_files_decision(bool accepted) const;
    void operator()(bool accepted) const { on_clip_files_decision(accepted); }

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The question for copied `paths`: the title with their number, the
// `batch_summary` text and a warning about upstream bandwidth, "发送" and
// "取消", 5 seconds.
ToastQuestion clip_files_question(const std::vector<std::string>& paths);

// Raised by the host's clipboard handler when its user copies files: drops
// paths inside the receive folder, then asks unless nothing is left or the
// same files (by `file_set_signature`) were asked about last; the new
// signature is remembered before asking. True when a question was shown.
bool ask_to_send_clip_files(std::vector<std::string> paths, QuestionToasts& toasts,
                            std::shared_ptr<ClipFileQueue> queue, std::shared_ptr<LastOfferedFiles> last_offered);

}  // namespace qv::session
