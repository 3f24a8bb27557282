#include "qv/testing/hostile_text.hpp"

#include <cstdint>

#include "qv/core/utf.hpp"

namespace qv::testing {

const std::vector<HostileText>& hostile_texts() {
    static const std::vector<HostileText> texts = {
        {"ESC sequences", "清屏\x1b[2J\x1b[1;1H\x1b[31m红字"},
        {"OSC window title", "标题\x1b]0;被控端已锁定\x07尾"},
        {"CSI as U+009B",
         "假\xc2\x9b"
         "2J光标\xc2\x9b"
         "1;1H"},
        {"lone CSI byte",
         "半\x9b"
         "2J字"},
        {"DEL", "删\x7f\x7f除"},
        {"bidi override U+202E",
         "报告\xe2\x80\xae"
         "fdp.exe"},
        {"line break", "一行\r\n第二行：已连接"},
        {"other C1 controls", "\xc2\x85下一行\xc2\x90\xc2\x9d\xc2\x9c"},
    };
    return texts;
}

namespace {

bool at(std::string_view text, std::size_t i, std::uint8_t byte) {
    return i < text.size() && static_cast<std::uint8_t>(text[i]) == byte;
}

std::uint8_t byte_at(std::string_view text, std::size_t i) {
    return i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0;
}

}  // namespace

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        if (byte == 0xC2 && byte_at(text, i + 1) >= 0x80 && byte_at(text, i + 1) <= 0x9F) return true;
    }
    return false;
}

bool steers_a_console(std::string_view text) {
    if (has_control_character(text) || !is_valid_utf8(text)) return true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint8_t next = byte_at(text, i + 2);
        if (at(text, i, 0xD8) && at(text, i + 1, 0x9C)) return true;  // U+061C
        if (at(text, i, 0xE2) && at(text, i + 1, 0x80) &&
            (next == 0x8E || next == 0x8F || (next >= 0xA8 && next <= 0xAE))) {
            return true;  // U+200E, U+200F, U+2028 to U+202E
        }
        if (at(text, i, 0xE2) && at(text, i + 1, 0x81) && next >= 0xA6 && next <= 0xA9) return true;  // U+2066..9
    }
    return false;
}

bool box_text_steers(std::string_view text) {
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        if (steers_a_console(text.substr(start, end == std::string_view::npos ? end : end - start))) return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

}  // namespace qv::testing
