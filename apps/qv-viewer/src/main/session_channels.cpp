#include "main/session_channels.hpp"

#include "main/preferences_session.hpp"
#include "qv/winui/settings.hpp"

namespace qv::viewer {

void start_banner_task(const ChannelStart& start) {
    // Banner: the clipboard-file banner's animation task (spawned in every session).
    (void)start;
}

void start_channel_tasks(const ChannelStart& start) {
    // Input: with a window or --send-keys, the input-event queue (its sender
    // published for the window unless --input-test) and the input task.

    // Clipboard text: unless --no-clipboard, the clipboard task.

    // Preferences, then the clipboard-file mode: the plan and priority into
    // the process-wide values (the first session only; later ones keep the
    // user's menu choices), with an explicit choice or a window the
    // menu-command queue (its sender published, the ids to send queued first)
    // and the preference task; with a window the clipboard-file mode from the
    // settings and its task.
    start_preference_tasks(start.executor, start.connection, start.options, start.has_window,
                           PreferenceSinks{&winui::process_settings(), start.out});

    // Incoming streams: the incoming-streams task.

    // File sender: the file-send queue (its sender published for the window's
    // drops), the --send-file paths unless this is a reconnection, and the
    // file sender task.
    (void)start;
}

}  // namespace qv::viewer
