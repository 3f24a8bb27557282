#include "prefs/preferences_session.hpp"

#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "qv/core/files.hpp"
#include "qv/core/json.hpp"
#include "qv/winui/settings.hpp"

namespace qv::viewer {
namespace {

// Raised by the first session that seeds the values; later sessions keep them.
std::atomic<bool> preferences_seeded{false};
std::atomic<bool> clip_mode_seeded{false};

}  // namespace

PreferenceStart seed_session_preferences(const ViewerOptions& options, bool window) {
    if (!preferences_seeded.exchange(true)) {
        if (options.quality_explicit) current_plan.store(options.quality);
        current_priority.store(options.priority);
    }
    const bool send_plan = options.quality_explicit || plan_chosen.load();
    const bool send_priority = options.priority_explicit || priority_chosen.load();
    PreferenceStart start;
    start.run_task = send_plan || send_priority || window;
    if (!start.run_task) return start;
    if (send_plan) start.queued.push_back(plan_command(current_plan.load()));
    if (send_priority) start.queued.push_back(priority_command(current_priority.load()));
    return start;
}

std::filesystem::path legacy_viewer_settings_path() {
    return winui::settings_path().parent_path() / "viewer-settings.json";
}

bool starting_clip_mode_ask(const std::optional<std::string>& setting, const std::filesystem::path& legacy_json) {
    if (setting) {
        if (*setting != "auto" && *setting != "ask") {
            winui::settings_note_unusable("clip_file_mode", *setting, "ask / auto", "按 ask（接收前先询问）处理");
        }
        return *setting != "auto";
    }
    const auto text = read_file(legacy_json);
    if (!text) return true;
    const auto parsed = json::parse_strict(*text);
    if (!parsed || !parsed->is_object()) return true;
    const auto member = parsed->find("clip_file_mode");
    return member == parsed->end() || !member->is_string() || member->get<std::string>() != "auto";
}

void start_preference_tasks(const asio::any_io_executor& executor, const net::Connection& connection,
                            const ViewerOptions& options, bool window, PreferenceSinks sinks) {
    const PreferenceStart start = seed_session_preferences(options, window);
    if (start.run_task) {
        MenuCommandChannel channel = make_menu_command_queue(executor);
        for (const MenuCommand id : start.queued) (void)channel.sender.send(id);
        publish_menu_command_sender(channel.sender);
        asio::co_spawn(executor, prefs_task(connection, std::move(channel.receiver), sinks), asio::detached);
    }
    if (!window) return;
    if (!clip_mode_seeded.exchange(true)) {
        std::optional<std::string> setting;
        if (sinks.settings != nullptr) setting = sinks.settings->get("clip_file_mode");
        ask_before_clip_files.store(starting_clip_mode_ask(setting, legacy_viewer_settings_path()));
    }
    asio::co_spawn(executor, clip_pref_task(connection, ask_before_clip_files.load(), sinks.out), asio::detached);
}

void reset_preference_seeding() {
    preferences_seeded = false;
    clip_mode_seeded = false;
    plan_chosen = false;
    priority_chosen = false;
}

}  // namespace qv::viewer
