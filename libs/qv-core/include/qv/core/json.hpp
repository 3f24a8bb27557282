#pragma once
// Strict JSON reading for stored records and wire messages: exactly one value
// followed by nothing but JSON white space, duplicate known keys refused, integers
// checked against the width of the field they fill. Objects keep their key
// order, so records are written in the order their fields are listed.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qv/core/error.hpp"

namespace qv::json {

using Json = nlohmann::ordered_json;

// How a reader reached a value: an array's element by its position, or an
// object's member by its key.
struct JsonStep {
    bool in_array = false;
    std::size_t index = 0;  // in_array: the element's position
    std::string key;        // otherwise: the member's key
};
// Whether the reader knows `key` in the object that `path` leads to (empty:
// the outermost value).
using KeyFilter = std::function<bool(std::span<const JsonStep> path, std::string_view key)>;

// Parses `text` for a record reader that knows the keys `known` accepts: a
// known key given twice in an object the reader reaches through known keys is
// refused, while an unknown key is skipped with its whole value, whatever it
// holds, and is not in the result. The error message is the reader's
// description of the fault (with its position where it has one).
Result<Json> parse_record(std::string_view text, const KeyFilter& known);
// parse_record for a reader that knows the keys `record_keys` at every level.
Result<Json> parse_strict(std::string_view text, std::span<const std::string_view> record_keys);
// Parses `text` as a document read whole: every key counts as read, so a key
// given twice is refused in every object. Not for records, which skip unknown
// keys with their values.
Result<Json> parse_strict(std::string_view text);

// A short name of the value's JSON type for error details: "string", "map", ...
std::string describe(const Json& value);

// "invalid type: <what it is>, expected <expected>"
Error invalid_type(const Json& value, std::string_view expected);
// "missing field `<name>`"
Error missing_field(std::string_view name);
// "invalid length <n>, expected <expected>"
Error invalid_length(std::size_t length, std::string_view expected);

// Unsigned integer of at most `max`; `expected` names the width ("u8", "u32").
Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view expected);
Result<std::int64_t> read_signed(const Json& value, std::int64_t min, std::int64_t max, std::string_view expected);

template <class T>
Result<T> read_uint(const Json& value) {
    static_assert(std::is_unsigned_v<T>);
    constexpr auto name = sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
    auto v = read_unsigned(value, std::numeric_limits<T>::max(), name);
    if (!v) return std::unexpected(v.error());
    return static_cast<T>(*v);
}

template <class T>
Result<T> read_int(const Json& value) {
    static_assert(std::is_signed_v<T>);
    constexpr auto name = sizeof(T) == 1 ? "i8" : sizeof(T) == 2 ? "i16" : sizeof(T) == 4 ? "i32" : "i64";
    auto v = read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name);
    if (!v) return std::unexpected(v.error());
    return static_cast<T>(*v);
}

Result<std::string> read_string(const Json& value);
Result<bool> read_bool(const Json& value);

// The member `key` of an object, or nothing.
const Json* find(const Json& object, std::string_view key);

// Pretty text with an indent of two spaces, as every stored file is written.
std::string pretty(const Json& value);
// Compact text without spaces, as wire messages are written.
std::string compact(const Json& value);

}  // namespace qv::json
