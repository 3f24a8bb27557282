/*
 * Turns a script such as `ctrl+c|wait:500|text:Hi` into a list of steps, one for each non-blank
 * part between bars. Malformed input does not stop the parse: a bad wait or an unknown key becomes
 * a step of its own, which the runner can report before going on. Keywords and key names match in
 * any case, while text and clip payloads keep theirs. For typing, script_characters cuts a payload
 * into characters and typed_char finds the key for each; script_echo walks the raw script again to
 * print it with text payloads hidden.
 */
#include "input/key_script.hpp"

#include <array>
#include <charconv>

#include "qv/core/utf.hpp"

namespace qv::viewer {
namespace {

struct NamedKey {
    std::string_view name;
    ScriptKey key;
};

// Navigation keys are extended keys (they sit apart from the number pad), and
// so are both Windows keys: sent without the flag, a Windows key is taken for
// another key by the receiving side.
constexpr std::array<NamedKey, 28> named_keys{{
    {"bs", {8, false}},      {"backspace", {8, false}}, {"tab", {9, false}},       {"enter", {13, false}},
    {"return", {13, false}}, {"esc", {27, false}},      {"escape", {27, false}},   {"space", {32, false}},
    {"pgup", {33, true}},    {"pageup", {33, true}},    {"pgdn", {34, true}},      {"pagedown", {34, true}},
    {"end", {35, true}},     {"home", {36, true}},      {"left", {37, true}},      {"up", {38, true}},
    {"right", {39, true}},   {"down", {40, true}},      {"ins", {45, true}},       {"insert", {45, true}},
    {"del", {46, true}},     {"delete", {46, true}},    {"win", {91, true}},       {"lwin", {91, true}},
    {"shift", {160, false}}, {"ctrl", {162, false}},    {"control", {162, false}}, {"alt", {164, false}},
}};

// Changes only A to Z and keeps the length, so an offset found in the copy, such as the 5 after a
// keyword, also fits the original. UTF-8 bytes pass through untouched.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Takes decimal digits after at most one plus: `+250` gives 250. An empty argument, `-5`, `10ms`
// and a number beyond 64 bits give nothing, because the whole argument must be consumed without
// error.
std::optional<std::uint64_t> wait_milliseconds(std::string_view argument) {
    if (argument.starts_with('+')) argument.remove_prefix(1);
    if (argument.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(argument.data(), argument.data() + argument.size(), value);
    if (error != std::errc{} || end != argument.data() + argument.size()) return std::nullopt;
    return value;
}

// The first unknown name discards the whole combination, so it is never pressed in part. Names are
// not trimmed: `ctrl + c` fails on `ctrl ` with its space, and `ctrl+` fails on the empty name
// after the plus.
ScriptStep combination(std::string_view step) {
    ScriptCombo combo;
    std::size_t start = 0;
    for (;;) {
        const std::size_t plus = step.find('+', start);
        const std::string_view name = step.substr(start, plus == std::string_view::npos ? step.npos : plus - start);
        const auto key = key_by_name(name);
        if (!key) return ScriptUnknownKey{std::string(name)};
        combo.keys.push_back(*key);
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    return combo;
}

ScriptStep parse_step(std::string_view step) {
    const std::string lower = ascii_lower(step);
    // A step shorter than five characters gives a shorter view, which matches no keyword and is
    // parsed as keys.
    const std::string_view kind = std::string_view(lower).substr(0, 5);
    if (kind == "wait:") {
        const std::string_view argument = trim_white_space(std::string_view(lower).substr(5));
        if (const auto milliseconds = wait_milliseconds(argument)) return ScriptWait{*milliseconds};
        return ScriptBadWait{std::string(argument)};
    }
    // The payload comes from the original step, not the lowered copy. The step was trimmed as a
    // whole, so blanks after the colon stay and those at the end are gone.
    if (kind == "text:") return ScriptText{std::string(step.substr(5))};
    if (kind == "clip:") return ScriptClip{std::string(step.substr(5))};
    return combination(step);
}

// Splits on bars before looking at any step, so a payload cannot contain `|`. After a trailing bar
// `start` equals the size, where substr still gives an empty view, and that blank step is skipped.
template <class F>
void for_each_step(std::string_view script, F on_step) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = script.find('|', start);
        const std::string_view raw = script.substr(start, bar == std::string_view::npos ? script.npos : bar - start);
        const std::string_view step = trim_white_space(raw);
        if (!step.empty()) on_step(step);
        if (bar == std::string_view::npos) return;
        start = bar + 1;
    }
}

}  // namespace

std::optional<ScriptKey> key_by_name(std::string_view name) {
    const std::string lower = ascii_lower(name);
    for (const NamedKey& named : named_keys) {
        if (named.name == lower) return named.key;
    }
    if (lower.size() == 1 && lower[0] >= 'a' && lower[0] <= 'z') {
        // Letter and digit keys have the codes of their ASCII characters, with letters in upper
        // case: `c` gives 67.
        return ScriptKey{static_cast<std::uint16_t>('A' + (lower[0] - 'a')), false};
    }
    if (lower.size() == 1 && lower[0] >= '0' && lower[0] <= '9')
        return ScriptKey{static_cast<std::uint16_t>(lower[0]), false};
    if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
        unsigned number = 0;
        const char* first = lower.data() + 1;
        const char* last = lower.data() + lower.size();
        const auto [end, error] = std::from_chars(first, last, number);
        // Accepts f1 to f12, as 112 to 123. The check on the first digit refuses `f05`, and `f`
        // alone was already taken as a letter.
        if (error == std::errc{} && end == last && lower[1] != '0' && number >= 1 && number <= 12) {
            return ScriptKey{static_cast<std::uint16_t>(111 + number), false};
        }
    }
    return std::nullopt;
}

std::vector<ScriptStep> parse_key_script(std::string_view script) {
    std::vector<ScriptStep> steps;
    for_each_step(script, [&steps](std::string_view step) { steps.push_back(parse_step(step)); });
    return steps;
}

std::optional<TypedChar> typed_char(std::string_view character) {
    // A character of several bytes has no key here, so only single-byte ones go on.
    if (character.size() != 1) return std::nullopt;
    const char c = character[0];
    if (c >= 'a' && c <= 'z') return TypedChar{static_cast<std::uint16_t>('A' + (c - 'a')), false};
    if (c >= 'A' && c <= 'Z') return TypedChar{static_cast<std::uint16_t>(c), true};
    if (c >= '0' && c <= '9') return TypedChar{static_cast<std::uint16_t>(c), false};
    if (c == ' ') return TypedChar{32, false};
    // The shifted digits, in the order of the keys 1 to 9 and then 0.
    constexpr std::string_view shifted_digits = "!@#$%^&*()";
    if (const auto at = shifted_digits.find(c); at != std::string_view::npos) {
        // `!` at 0 gives '1' and `(` at 8 gives '9'. `)` at 9 needs its own case, since '1' + 9
        // would be ':'.
        return TypedChar{static_cast<std::uint16_t>(at == 9 ? '0' : '1' + at), true};
    }
    struct Punctuation {
        char plain;
        char shifted;
        std::uint16_t vk;
    };
    // The pairs and their key codes follow the US keyboard layout.
    constexpr std::array<Punctuation, 11> punctuation{{{'\'', '"', 222},
                                                       {',', '<', 188},
                                                       {'-', '_', 189},
                                                       {'.', '>', 190},
                                                       {'/', '?', 191},
                                                       {';', ':', 186},
                                                       {'=', '+', 187},
                                                       {'[', '{', 219},
                                                       {'\\', '|', 220},
                                                       {']', '}', 221},
                                                       {'`', '~', 192}}};
    for (const Punctuation& key : punctuation) {
        if (c == key.plain) return TypedChar{key.vk, false};
        if (c == key.shifted) return TypedChar{key.vk, true};
    }
    return std::nullopt;
}

std::vector<std::string_view> script_characters(std::string_view text) {
    std::vector<std::string_view> characters;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at + 1;
        // A UTF-8 lead byte takes its continuation bytes along, so a three-byte character is one
        // piece and is reported once when it cannot be typed. A stray continuation byte becomes a
        // piece of its own, and each round advances at least one byte.
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0xC0) {
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        }
        characters.push_back(text.substr(at, end - at));
        at = end;
    }
    return characters;
}

std::string script_echo(std::string_view script) {
    std::string echo;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = script.find('|', start);
        const std::string_view raw = script.substr(start, bar == std::string_view::npos ? script.npos : bar - start);
        const std::string_view step = trim_white_space(raw);
        // This test has to recognise the same steps as parse_step, or text meant to be hidden
        // would be printed. ` TEXT:abc` has one leading blank, so 1 + 5 characters are kept and
        // the marker replaces `abc`.
        if (step.size() >= 5 && ascii_lower(step.substr(0, 5)) == "text:") {
            // Where the text began, the rest of the raw step is left out.
            echo.append(raw.substr(0, static_cast<std::size_t>(step.data() - raw.data()) + 5));
            echo.append("（已隐藏）");
        } else {
            // Other steps are echoed raw, with their blanks, and empty ones keep their bars.
            echo.append(raw);
        }
        if (bar == std::string_view::npos) return echo;
        echo.push_back('|');
        start = bar + 1;
    }
}

}  // namespace qv::viewer
