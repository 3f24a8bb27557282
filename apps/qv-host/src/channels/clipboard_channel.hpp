#pragma once
// The host's side of the clipboard stream ("QVCB"): texts from the viewer go
// on the host's clipboard, and changes of the host's clipboard text go to
// the viewer, each without echoing back. Copied files are offered to the
// host's user and, once accepted, handed to the clipboard-file sender that
// the channel runs beside itself.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/output.hpp"
#include "qv/session/clip_question.hpp"
#include "streams/stream_dispatch.hpp"
#include "transfer/clip_file_sender.hpp"

namespace qv::host {

// The host's clipboard as the channel uses it. Every call may block (the
// clipboard is retried while another program holds it), so the channel makes
// them on a thread of its own, never on the runtime's workers. Unless told
// otherwise there is no clipboard: the watcher never starts, so the channel
// says so and ends.
struct ClipboardAccess {
    // The copied files, nothing when the clipboard holds no file list.
    std::function<std::optional<std::vector<std::string>>()> get_files = [] {
        return std::optional<std::vector<std::string>>{};
    };
    std::function<std::optional<std::string>()> get_text = [] { return std::optional<std::string>{}; };
    std::function<bool(std::string_view)> set_text = [](std::string_view) { return false; };
    // Starts watching: `on_change` runs on the watcher's thread for every
    // change, the host's own writes included. Nothing when no watcher could
    // start; releasing the result stops it and waits for a running call.
    std::function<std::shared_ptr<void>(std::function<void()> on_change)> start_watcher = [](std::function<void()>) {
        return std::shared_ptr<void>{};
    };
    // Asks the host's user whether copied files go to the viewer; none:
    // copied files are never offered.
    std::shared_ptr<session::QuestionToasts> toasts;
    // Toasts of the clipboard-file sender.
    Notify notify = [](std::string_view, std::string_view) {};
    ClipFileSenderTimes clip_file_times;
};

// Runs the channel until the stream ends, fails or carries a bad frame.
asio::awaitable<void> clipboard_channel(ChannelStream channel, ClipboardAccess clipboard, HostOutput output);

}  // namespace qv::host
