#include "tray/connection_log.hpp"

#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "base/local_time.hpp"
#include "qv/core/utf.hpp"
#include "qv/winui/log_file.hpp"

namespace qv::host {

namespace {

struct LogPath {
    std::mutex mutex;
    std::optional<fs::path> path;
};

LogPath& log_path_cell() {
    static LogPath cell;
    return cell;
}

}  // namespace

fs::path connection_log_path_for(const fs::path& default_credential_path) {
    fs::path folder = default_credential_path.parent_path();
    if (folder.empty()) folder = fs::temp_directory_path();
    return folder / "log" / "connections.log";
}

void set_connection_log_path(fs::path path) {
    auto& cell = log_path_cell();
    std::lock_guard lock(cell.mutex);
    if (!cell.path) cell.path = std::move(path);
}

std::optional<fs::path> connection_log_path() {
    auto& cell = log_path_cell();
    std::lock_guard lock(cell.mutex);
    return cell.path;
}

void append_connection_log_to(const fs::path& path, std::string_view time_text, std::string_view text) {
    const std::string line = fmt::format("{}  {}\n", time_text, text);
    // Appends from several threads of this process can lose lines on some
    // systems (seen under Wine) even with one write each: one at a time.
    static std::mutex append_mutex;
    std::lock_guard lock(append_mutex);
    (void)winui::append_to_file(path, line);
}

void append_connection_log(std::string_view text) {
    const auto path = connection_log_path();
    if (!path) return;
    append_connection_log_to(*path, local_time_text(), text);
}

std::string last_log_lines(std::string_view text, std::size_t count) {
    std::deque<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lines.size() > count) lines.pop_front();
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    std::string joined;
    for (const auto line : lines) {
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    return joined;
}

std::string connection_log_box_text(const fs::path& path) {
    auto text = read_file(path);
    if (!text || !is_valid_utf8(*text)) return fmt::format("还没有记录（文件：{}）", path_text(path));
    return last_log_lines(*text, 12);
}

}  // namespace qv::host
