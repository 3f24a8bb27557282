#pragma once
// The table of the channels the host serves during a session, by stream tag,
// and what they need of the desktop.
#include <vector>

#include "channels/clipboard_channel.hpp"
#include "channels/input_channel.hpp"
#include "streams/stream_dispatch.hpp"
#include "transfer/file_desk.hpp"

namespace qv::host {

// What the channels need of the desktop, handed in by whoever starts the
// program (the Windows program: token queries, toasts, the elevated restart,
// the clipboard). The defaults are a desktop without any of them.
struct ChannelDesktop {
    InputDesktop input;
    ClipboardAccess clipboard;
    FileDesk files;
};

// The channels the host serves on `desktop`; a tag without a channel here is
// refused like any other unknown tag.
std::vector<StreamRoute> host_stream_routes(const ChannelDesktop& desktop);

}  // namespace qv::host
