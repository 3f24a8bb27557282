#pragma once
// Windows only: what the channels need of the desktop, from the toolkit.
#include "channels/channel_routes.hpp"

namespace qv::host {

// Token queries and the "this window gets no input" toast whose accept
// restarts the host elevated; the clipboard with its watcher and the
// question about copied files; the file toasts and the clipboard's file list.
ChannelDesktop windows_channel_desktop();

}  // namespace qv::host
