#pragma once
// How both programs read their command line and their environment the same
// way: exact, case-sensitive option names; a value option takes the next
// argument; numbers are plain unsigned decimals; switches set in the
// environment are on unless their value is one of the off-words.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qv/core/error.hpp"

namespace qv::cli {

using ArgSpan = std::span<const std::string>;

// The value after the first argument equal to `name`; nothing when that
// first occurrence is the last argument.
std::optional<std::string> arg_value(ArgSpan args, std::string_view name);

// True when any argument, the program path included, equals `name`.
bool flag_present(ArgSpan args, std::string_view name);

// An optional "+", then one or more digits, within `limit`.
std::optional<std::uint64_t> read_unsigned(std::string_view text,
                                           std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// An optional "+", then one or more digits, however many: a number, though
// perhaps one too large for any reading, which is then named as too large
// rather than as no number.
bool is_whole_number(std::string_view text);

// A port as a user writes one: a number from 1 to 65535.
std::optional<std::uint16_t> read_port(std::string_view text);

// A value echoed in a refusal or a note: made printable and cut, so that a
// mistyped 20,000-character variable does not fill the console.
std::string shown_value(std::string_view text);

enum class ValueKind {
    text,
    path,    // an empty value would silently mean "no file": refused like a missing one
    server,  // an empty value would silently mean "no signalling server": refused the same way
};

struct ValueOption {
    std::string_view name;
    std::string_view value;  // what follows it, as a refusal names it: "<路径>"
    ValueKind kind = ValueKind::text;
};

struct OptionTable {
    std::span<const ValueOption> values;
    std::span<const std::string_view> flags;  // every option that takes no value
};

// Walks the arguments after the program path the way the readers take them
// and refuses, naming the option and what should follow it: a value option
// that is the last argument; one followed by another option's name (a
// forgotten value would make that option the value, and the option unread);
// a path or server option with an empty value.
Result<void> check_option_values(ArgSpan args, const OptionTable& table);

// The words that switch an environment switch off, compared trimmed and
// without regard to ASCII case.
bool is_off_word(std::string_view value);

// An environment switch: off when unset or set to an off-word ("0",
// "false", "no", "off"); on for any other value, the empty one included.
bool switch_on(const std::optional<std::string>& value);
bool env_switch(const char* name);

// An environment variable's value without white space at either end;
// nothing when it is unset, not valid text, or empty once trimmed.
std::optional<std::string> env_text(const char* name);
// The same for a value read already (nothing: unset).
std::optional<std::string> trimmed_value(const std::optional<std::string>& value);

// Where a reader takes a variable's value from: qv::env_var, or a test's table.
using EnvSource = std::function<std::optional<std::string>(const char* name)>;

// What a program takes from an environment variable whose value it reads:
// the value it uses, and the line that names a given value it could not use
// as given, with what runs instead. The note is said once, at start (on
// standard error and in the log); the readers during a run take the value.
template <class T>
struct EnvSetting {
    T value;
    std::optional<std::string> note;
};

// "环境变量 {name} 的值「{value}」{why}，{instead}", the value echoed as
// shown_value cuts it: one wording for every variable a program names.
std::string env_value_note(std::string_view name, std::string_view value, std::string_view why,
                           std::string_view instead);

}  // namespace qv::cli
