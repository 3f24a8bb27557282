// The strict JSON reader, under every stored record and wire message: what it
// accepts must write back to text that reads as the same value, compact and
// pretty alike.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "qv/core/json.hpp"

namespace {

constexpr std::string_view record_keys[] = {"t", "v", "a"};

// The value without the members a record reader skips, at every level.
qv::json::Json known_part(const qv::json::Json& value) {
    if (value.is_array()) {
        qv::json::Json out = qv::json::Json::array();
        for (const auto& element : value) out.push_back(known_part(element));
        return out;
    }
    if (!value.is_object()) return value;
    qv::json::Json out = qv::json::Json::object();
    for (const auto& [key, member] : value.items()) {
        if (std::ranges::find(record_keys, key) != std::end(record_keys)) out[key] = known_part(member);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = qv::json::parse_strict(text);
    // A record reader skips the keys it does not know with their values: it
    // accepts whatever the whole-document reader accepts, and reads the same
    // value without them.
    const auto as_record = qv::json::parse_strict(text, record_keys);
    if (!value) return 0;
    qv::fuzz::check(as_record.has_value() && *as_record == known_part(*value),
                    "a record reader accepts what a document reader does, without the unknown keys");
    const auto compact = qv::json::compact(*value);
    const auto again = qv::json::parse_strict(compact);
    qv::fuzz::check(again.has_value(), "compact text reads again");
    qv::fuzz::check(qv::json::compact(*again) == compact, "compact text is stable");
    const auto pretty = qv::json::parse_strict(qv::json::pretty(*value));
    qv::fuzz::check(pretty.has_value() && qv::json::compact(*pretty) == compact, "pretty text reads as the same value");
    return 0;
}
