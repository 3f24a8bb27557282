#pragma once
// Where a session starts its preference tasks: the plan and priority it
// begins with, the ids it queues for the host, and the clipboard-file mode.
// The first session of the process takes them from the options and the saved
// settings; a later one (a reconnection, another dialog run) keeps what the
// user chose since, so a menu choice survives a lost connection.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "core/options.hpp"
#include "prefs/preferences.hpp"

namespace qv::viewer {

struct PreferenceStart {
    bool run_task = false;            // whether the session runs a preference task
    std::vector<MenuCommand> queued;  // ids queued before it starts, in order
};

// Seeds `current_plan` and `current_priority` (first session only) and says
// what to queue: the plan and then the priority when given explicitly, or
// chosen in the menu since the process started.
PreferenceStart seed_session_preferences(const ViewerOptions& options, bool window);

// The starting clipboard-file mode with a window: true for "ask". `setting` is
// settings.ini's "clip_file_mode" (ask unless exactly "auto"); without it the
// older viewer-settings.json decides (auto only when its "clip_file_mode" is
// the string "auto"). A later session keeps `ask_before_clip_files`.
bool starting_clip_mode_ask(const std::optional<std::string>& setting, const std::filesystem::path& legacy_json);

// "viewer-settings.json" beside settings.ini.
std::filesystem::path legacy_viewer_settings_path();

// Session steps 13 and 14: queues and spawns the preference task and, with a
// window, stores the clipboard-file mode and spawns its task, on `executor`.
void start_preference_tasks(const asio::any_io_executor& executor, const net::Connection& connection,
                            const ViewerOptions& options, bool window, PreferenceSinks sinks);

// Forgets that a session ran (for tests of the first session).
void reset_preference_seeding();

}  // namespace qv::viewer
