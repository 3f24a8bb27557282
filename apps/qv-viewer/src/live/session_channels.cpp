#include "live/session_channels.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "clipboard/clipboard_task.hpp"
#include "files/banner.hpp"
#include "files/banner_board.hpp"
#include "files/clip_file_sender.hpp"
#include "files/file_desktop.hpp"
#include "files/file_sender.hpp"
#include "files/incoming_streams.hpp"
#include "input/input_task.hpp"
#include "prefs/preferences_session.hpp"
#include "prefs/preferences_shared.hpp"
#include "qv/session/clipfile.hpp"
#include "qv/winui/settings.hpp"
#include "window/viewer_window.hpp"

namespace qv::viewer {

namespace {

// The running session's banner animation; set by its teardown.
std::shared_ptr<std::atomic<bool>>& banner_stop() {
    static std::shared_ptr<std::atomic<bool>> stop;
    return stop;
}

}  // namespace

void start_banner_task(const ChannelStart& start) {
    // Banner: the clipboard-file banner's animation task (spawned in every session).
    auto stop = std::make_shared<std::atomic<bool>>(false);
    banner_stop() = stop;
    asio::co_spawn(start.executor, banner_animation_task(stop), asio::detached);
}

void stop_banner_task() {
    if (const auto& stop = banner_stop()) stop->store(true);
    end_banner_session();
}

void start_channel_tasks(const ChannelStart& start) {
    // Input: with a window or --send-keys, the input-event queue (its sender
    // published for the window unless --input-test) and the input task.
    if (start.has_window || start.options.send_keys) {
        auto [sender, receiver] = make_input_queue(start.executor);
        const bool forwarding = start.has_window && !start.options.input_test;
        // Unpublished, the sender closes here: the task ends after its script.
        if (forwarding) publish_input_sender(std::move(sender));
        InputTaskArgs input{.key_script = start.options.send_keys,
                            .connection = start.connection,
                            .queue = std::move(receiver),
                            .video_size = start.size,
                            .input_test = start.options.input_test,
                            .forwarding = forwarding,
                            // The window thread publishes its hook while it is installed; without
                            // one the task sweeps keys no longer down locally.
                            .edges = system_input_edges([] { return keyboard_hook_handle.load() != nullptr; }),
                            .out = start.out};
        asio::co_spawn(start.executor, input_task(std::move(input)), asio::detached);
    }

    // Clipboard: unless --no-clipboard, the clipboard task, whose watcher
    // offers copied files to the clipboard-file sender started with it.
    if (start.options.clipboard) {
        auto offer_files = start_clip_files_sender(start.executor, start.connection, system_question_toasts(),
                                                   {start.out, system_file_desktop().notify});
        asio::co_spawn(start.executor,
                       clipboard_task({start.connection, system_viewer_clipboard(), std::move(offer_files), start.out}),
                       asio::detached);
    }

    // Preferences, then the clipboard-file mode: the plan and priority into
    // the process-wide values (the first session only; later ones keep the
    // user's menu choices), with an explicit choice or a window the
    // menu-command queue (its sender published, the ids to send queued first)
    // and the preference task; with a window the clipboard-file mode from the
    // settings and its task.
    start_preference_tasks(start.executor, start.connection, start.options, start.has_window,
                           PreferenceSinks{&winui::process_settings(), start.out});

    // Incoming streams: the incoming-streams task.
    auto incoming = std::make_shared<IncomingSetup>();
    incoming->out = start.out;
    incoming->desktop = system_file_desktop();
    incoming->folder = session::receive_dir();
    incoming->ask_before_clip_files = [] { return ask_before_clip_files.load(); };
    incoming->ask = ask_through_banner;
    asio::co_spawn(start.executor, incoming_streams_task(start.connection, incoming), asio::detached);

    // File sender: the file-send queue (its sender published for the window's
    // drops), the run's --send-file paths not yet sent (a reconnection sends
    // only what a lost connection cut off), and the file sender task.
    auto queue = make_file_send_queue(start.executor);
    if (start.has_window) publish_dropped_files_sender(queue);
    if (start.send_backlog) queue_backlog(*queue, *start.send_backlog);
    FileSenderSetup sender{start.out, system_file_desktop().notify, start.send_backlog};
    asio::co_spawn(start.executor, send_files_task(start.connection, queue, std::move(sender)), asio::detached);
}

}  // namespace qv::viewer
