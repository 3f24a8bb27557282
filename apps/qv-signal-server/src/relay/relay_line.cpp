/*
 * Judges a possibly partial hand-shake line, the word first and the fields last: without a line
 * feed it answers incomplete or bad, with one it answers complete or bad.
 */
#include "relay/relay_line.hpp"

#include <algorithm>

namespace qv::signal_server {

namespace {

constexpr std::string_view line_word = "QVRELAY ";

RelayLine bad() { return {RelayLine::Status::bad}; }

// The upper bound drops DEL; a byte of 0x80 or more fails one bound or the other, whether char is
// signed or not.
bool token_byte(char c) { return c > 0x20 && c < 0x7F; }

}  // namespace

std::string_view relay_role_text(RelayRole role) { return role == RelayRole::host ? "host" : "viewer"; }

RelayLine read_relay_line(std::string_view received, std::size_t line_max) {
    const auto end = received.find('\n');
    const auto line = received.substr(0, std::min(end, received.size()));
    // The word first: a wrong byte anywhere in it is seen at once.
    const auto word = line.substr(0, std::min(line.size(), line_word.size()));
    if (line_word.substr(0, word.size()) != word) return bad();
    // With line_max 64, 64 bytes without a line feed are bad, since the feed would be the 65th.
    if (end == std::string_view::npos) {
        // Too long already, or a byte that no line may hold: no use reading on.
        if (received.size() >= line_max) return bad();
        const auto rest = line.substr(word.size());
        const bool plausible = std::all_of(rest.begin(), rest.end(), [](char c) { return c == ' ' || token_byte(c); });
        return plausible ? RelayLine{} : bad();
    }
    if (end + 1 > line_max || line.size() < line_word.size()) return bad();

    const auto fields = line.substr(line_word.size());
    const auto space = fields.find(' ');
    if (space == std::string_view::npos || space == 0) return bad();
    const auto token = fields.substr(0, space);
    const auto role_text = fields.substr(space + 1);
    if (!std::all_of(token.begin(), token.end(), token_byte)) return bad();
    // In "QVRELAY abc host\n" the feed is at index 16, so length is 17 and the bytes after the
    // line start there.
    RelayLine result{RelayLine::Status::complete, std::string(token), RelayRole::host, end + 1};
    if (role_text == "host") {
        result.role = RelayRole::host;
    } else if (role_text == "viewer") {
        result.role = RelayRole::viewer;
    } else {
        return bad();
    }
    return result;
}

}  // namespace qv::signal_server
