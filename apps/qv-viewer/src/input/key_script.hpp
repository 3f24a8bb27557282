#pragma once
// The key script of `--send-keys`: steps split at "|", each a pause, typed
// text, a text for the local clipboard or a key combination. Parsing only
// decides what each step does; running it (writes, pauses) is the input
// task's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::viewer {

// The Shift that typed text holds around shifted characters: the left one.
inline constexpr std::uint16_t vk_left_shift = 160;

struct ScriptKey {
    std::uint16_t vk = 0;
    bool extended = false;
    bool operator==(const ScriptKey&) const = default;
};

struct ScriptWait {
    std::uint64_t milliseconds = 0;
    bool operator==(const ScriptWait&) const = default;
};
// A "wait:" whose argument is no decimal count of milliseconds.
struct ScriptBadWait {
    std::string argument;
    bool operator==(const ScriptBadWait&) const = default;
};
struct ScriptText {
    std::string text;  // as written, UTF-8
    bool operator==(const ScriptText&) const = default;
};
struct ScriptClip {
    std::string text;
    bool operator==(const ScriptClip&) const = default;
};
// Pressed in order, released in reverse order.
struct ScriptCombo {
    std::vector<ScriptKey> keys;
    bool operator==(const ScriptCombo&) const = default;
};
// A combination naming a key there is none of; the whole step is skipped.
struct ScriptUnknownKey {
    std::string name;  // as written
    bool operator==(const ScriptUnknownKey&) const = default;
};

using ScriptStep = std::variant<ScriptWait, ScriptBadWait, ScriptText, ScriptClip, ScriptCombo, ScriptUnknownKey>;

std::vector<ScriptStep> parse_key_script(std::string_view script);

// The key of a name of the key-name table (any ASCII case), or nothing.
std::optional<ScriptKey> key_by_name(std::string_view name);

// How one character of a "text:" step is typed on a US layout: its key, and
// whether left Shift is held around it.
struct TypedChar {
    std::uint16_t vk = 0;
    bool shift = false;
    bool operator==(const TypedChar&) const = default;
};
// `character` is one UTF-8 sequence; nothing for a character no key of the
// layout types (control characters, anything beyond ASCII).
std::optional<TypedChar> typed_char(std::string_view character);

// The characters of a "text:" step as UTF-8 sequences, in order (a stray
// continuation byte counts as a character of its own).
std::vector<std::string_view> script_characters(std::string_view text);

// The script as echoed at its start: the text of "text:" steps is left out
// (a script may type a password), everything else as given.
std::string script_echo(std::string_view script);

}  // namespace qv::viewer
