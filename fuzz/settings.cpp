// settings.ini, which users may edit by hand and save with a byte-order mark:
// what reads as text is UTF-8 without a NUL, and a save that sets a key in
// that text reads back as the same pairs with that one changed, every other
// line kept.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "qv/core/utf.hpp"
#include "qv/winui/settings.hpp"

namespace {

std::size_t line_count(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) count += c == '\n' ? 1 : 0;
    return count;
}

// Sets `key` as a save does and checks what the text then reads as.
void check_save(const std::string& text, const qv::winui::SettingsMap& map, const std::string& key) {
    using namespace qv::winui;
    const std::string saved = set_in_settings_text(text, key, "auto");
    auto expected = map;
    expected.insert_or_assign(key, "auto");
    const auto read = settings_text(settings_bytes(saved));
    qv::fuzz::check(read && parse_settings(*read) == expected, "a save reads as the pairs read with its key set");
    const bool had_key = map.contains(key);
    qv::fuzz::check(line_count(saved) <= line_count(text) + (had_key ? 0 : 2), "a save adds at most its own line");
    if (had_key) qv::fuzz::check(line_count(saved) == line_count(text), "a save of a known key keeps the lines");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::winui;
    const auto text = settings_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!text) return 0;
    qv::fuzz::check(qv::is_valid_utf8(*text), "the text read is UTF-8");
    qv::fuzz::check(text->find('\0') == std::string::npos, "the text read holds no NUL");
    const auto map = parse_settings(*text);
    for (const auto& [key, value] : map) (void)settings_value_is_true(value);
    // A key the file holds (its first), and one it may not.
    if (!map.empty()) check_save(*text, map, map.begin()->first);
    check_save(*text, map, "clip_file_mode");
    return 0;
}
