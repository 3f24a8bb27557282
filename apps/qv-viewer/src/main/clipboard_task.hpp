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

#include "main/output.hpp"
#include "qv/net/quic_connection.hpp"

namespace qv::viewer {

inline constexpr std::size_t clip_read_size = 65'536;

// The viewer's clipboard and window as the channel uses them. The clipboard
// calls may block (they retry while another program holds the clipboard):
// the channel makes them on a thread of its own, never on the runtime's
// workers.
struct ViewerClipboard {
    std::function<std::optional<std::string>()> get_text;
    std::function<bool(std::string_view text)> set_text;
    // Starts watching: `on_change` runs on the watcher thread for every
    // change, the viewer's own writes included. Nothing when no watcher
    // could start; releasing the result stops it and waits for a running call.
    std::function<std::shared_ptr<void>(std::function<void()> on_change)> start_watcher;
    // The picture window is published and visible.
    std::function<bool()> window_visible;
};

// Windows: the toolkit's clipboard, its watcher thread "qv-clip-watch" and
// the picture window's visibility; elsewhere no watcher ever starts.
ViewerClipboard system_viewer_clipboard();

// Hands an accepted file list to the channel, from any thread; dropped once
// the channel has ended.
using ClipFilesSink = std::function<void(std::vector<std::string> paths)>;

// Copied files, handled apart from text.
struct ClipboardFiles {
    // On the watcher thread, before the text is looked at: true when the
    // clipboard held a file list (its offer then ends the handling). An
    // accepted list goes to the sink.
    std::function<bool(const ClipFilesSink& accepted)> local_files;
    // On the runtime, for each accepted list: send it to the host.
    std::function<void(std::vector<std::string> paths)> send_files;
};

struct ClipboardTaskArgs {
    net::Connection connection;
    ViewerClipboard clipboard;
    ClipboardFiles files;
    ViewerOutput out;
};

asio::awaitable<void> clipboard_task(ClipboardTaskArgs args);

}  // namespace qv::viewer
