#include <vector>

#include "qv/core/utf.hpp"
#include "qv/winui/settings.hpp"

namespace qv::winui {
namespace {

// A line that sets a key, as views into the file's text: a save replaces
// exactly `value` and leaves everything around it as the user wrote it.
struct SettingLine {
    std::string_view key;
    std::string_view value;
};

bool ends_in_white_space(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    return trimmed.data() + trimmed.size() != text.data() + text.size();
}

// What follows the "=" up to an inline comment: a "#" that begins the value
// or follows white space. A "#" inside a word ("a#b") is part of the value.
std::string_view value_before_comment(std::string_view rest) {
    for (std::size_t hash = rest.find('#'); hash != std::string_view::npos; hash = rest.find('#', hash + 1)) {
        const std::string_view before = rest.substr(0, hash);
        if (trim_white_space(before).empty() || ends_in_white_space(before)) return before;
    }
    return rest;
}

std::vector<SettingLine> setting_lines(std::string_view text) {
    std::vector<SettingLine> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        const std::string_view line = trim_white_space(raw);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = trim_white_space(line.substr(0, equals));
        if (key.empty()) continue;
        const std::string_view rest = line.substr(equals + 1);
        std::string_view value = trim_white_space(value_before_comment(rest));
        // An empty value is replaced right after the "=", before any comment's spacing.
        if (value.empty()) value = rest.substr(0, 0);
        lines.push_back({key, value});
    }
    return lines;
}

// The line end the file already uses, so that an added line matches the rest.
std::string_view line_end_of(std::string_view text) {
    const std::size_t end = text.find('\n');
    return end != std::string_view::npos && end > 0 && text[end - 1] == '\r' ? "\r\n" : "\n";
}

}  // namespace

SettingsMap parse_settings(std::string_view text) {
    SettingsMap map;
    for (const SettingLine& line : setting_lines(text)) map.insert_or_assign(std::string(line.key), std::string(line.value));
    return map;
}

std::string set_in_settings_text(std::string_view text, std::string_view key, std::string_view value) {
    const std::vector<SettingLine> lines = setting_lines(text);
    // The last line of the key is the one that is read, so it is the one changed.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (line->key != key) continue;
        const std::size_t begin = static_cast<std::size_t>(line->value.data() - text.data());
        const std::string_view after = text.substr(begin + line->value.size());
        std::string changed(text.substr(0, begin));
        changed += value;
        // "key=# note" had an empty value: the comment must stay one.
        if (after.starts_with('#')) changed += ' ';
        changed += after;
        return changed;
    }
    const std::string_view line_end = line_end_of(text);
    std::string changed(text);
    if (changed.empty()) {
        changed += settings_header;
        changed += line_end;
    } else if (changed.back() != '\n') {
        changed += line_end;
    }
    changed += key;
    changed += '=';
    changed += value;
    changed += line_end;
    return changed;
}

}  // namespace qv::winui
