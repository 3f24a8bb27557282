#include "main/session_channels.hpp"

namespace qv::viewer {

void start_banner_task(const ChannelStart& start) {
    // Banner: the clipboard-file banner's animation task (spawned in every session).
    (void)start;
}

void start_channel_tasks(const ChannelStart& start) {
    // Input: with a window or --send-keys, the input-event queue (its sender
    // published for the window unless --input-test) and the input task.

    // Clipboard text: unless --no-clipboard, the clipboard task.

    // Preferences: the explicit plan and priority into the process-wide
    // values, and with an explicit choice or a window the menu-command queue
    // (its sender published, the explicit ids queued first) and the
    // preference task.

    // Clipboard-file mode: with a window the mode from the settings, stored in
    // ask_before_clip_files, and the clipboard-file preference task.

    // Incoming streams: the incoming-streams task.

    // File sender: the file-send queue (its sender published for the window's
    // drops), the --send-file paths unless this is a reconnection, and the
    // file sender task.
    (void)start;
}

}  // namespace qv::viewer
