#pragma once
// The session's clipboard text channel ("QVCB"): texts the viewer's user
// copies go to the host, the host's texts go on the viewer's clipboard, both
// only while the picture window is on screen and neither echoing back. The
// same watcher hands copied files to the clipboard-file sender.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/output.hpp"
#include "qv/net/quic_connection.hpp"

namespace qv::viewer {

// The viewer's clipboard and window as the channel uses them. The clipboard
// calls may block (they retry while another program holds the clipboard):
// the channel makes them on a thread of its own, never on the runtime's
// workers.
struct ViewerClipboard {
    std::function<std::optional<std::string>()> get_text;
    std::function<bool(std::string_view text)> set_text;
    // The copied files as path texts; nothing when the clipboard holds no file list.
    std::function<std::optional<std::vector<std::string>>()> get_files;
    // Starts watching: `on_change` runs on the watcher thread for every
    // change, the viewer's own writes included. Nothing when no watcher
    // could start; releasing the result stops it and waits for a running call.
    std::function<std::shared_ptr<void>(std::function<void()> on_change)> start_watcher;
    // The picture window is published and visible.
    std::function<bool()> window_visible;
    // A notice to the viewer's user (a toast), from the watcher thread.
    std::function<void(std::string_view title, std::string_view body)> notify;
};

// Windows: the toolkit's clipboard (text and file lists), its watcher thread
// "qv-clip-watch" and the picture window's visibility; elsewhere no watcher
// ever starts.
ViewerClipboard system_viewer_clipboard();

// Copied files, handled apart from text: on the watcher thread, with the
// file list the clipboard holds (its text is then not looked at).
using ClipFilesOffer = std::function<void(std::vector<std::string> paths)>;

struct ClipboardTaskArgs {
    net::Connection connection;
    ViewerClipboard clipboard;
    ClipFilesOffer offer_files;
    ViewerOutput out;
};

asio::awaitable<void> clipboard_task(ClipboardTaskArgs args);

}  // namespace qv::viewer
