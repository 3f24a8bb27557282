#include "qv/core/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

namespace qv::json {

namespace {

// Nesting is bounded so that hostile input cannot build a value whose
// handling recurses without end; a deeper value is not even kept.
constexpr std::size_t max_depth = 128;

// Reads `text`; `is_record_key` tells which keys a record reads, null when
// every key counts.
Result<Json> parse_checked(std::string_view text, const std::function<bool(std::string_view)>& is_record_key) {
    // Objects the records read keep the set of their keys, to refuse a
    // duplicate that the reader would otherwise resolve silently by keeping
    // the last one. The value of any other key is skipped as a whole, as the
    // records skip unknown keys, so what repeats inside it does not matter.
    struct Open {
        bool read;
        std::set<std::string, std::less<>> keys;
    };
    std::vector<Open> open;
    bool skip_next_value = false;
    std::string duplicate;
    bool too_deep = false;
    auto callback = [&](int /*depth*/, nlohmann::json::parse_event_t event, Json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
        case Event::object_start:
        case Event::array_start:
            open.push_back({open.empty() || (open.back().read && !skip_next_value), {}});
            skip_next_value = false;
            if (open.size() > max_depth) too_deep = true;
            break;
        case Event::object_end:
        case Event::array_end:
            if (!open.empty()) open.pop_back();
            break;
        case Event::key: {
            if (open.empty() || !open.back().read) break;
            const auto& key = parsed.get_ref<const std::string&>();
            skip_next_value = is_record_key && !is_record_key(key);
            if (!skip_next_value && !open.back().keys.insert(key).second && duplicate.empty()) duplicate = key;
            break;
        }
        case Event::value: skip_next_value = false; break;
        }
        return !too_deep;
    };
    try {
        Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                                 /*ignore_comments=*/false);
        if (too_deep) return fail(fmt::format("recursion limit exceeded: more than {} levels", max_depth));
        if (!duplicate.empty()) return fail(fmt::format("duplicate field `{}`", duplicate));
        return value;
    } catch (const nlohmann::json::exception& e) {
        if (too_deep) return fail(fmt::format("recursion limit exceeded: more than {} levels", max_depth));
        if (!duplicate.empty()) return fail(fmt::format("duplicate field `{}`", duplicate));
        std::string what = e.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (auto bracket = what.find("] "); what.starts_with("[json.exception") && bracket != std::string::npos) {
            what.erase(0, bracket + 2);
        }
        return fail(std::move(what));
    }
}

}  // namespace

Result<Json> parse_strict(std::string_view text, std::span<const std::string_view> record_keys) {
    return parse_checked(text, [record_keys](std::string_view key) {
        return std::find(record_keys.begin(), record_keys.end(), key) != record_keys.end();
    });
}

Result<Json> parse_strict(std::string_view text) { return parse_checked(text, {}); }

std::string describe(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::string: return fmt::format("string \"{}\"", value.get<std::string>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    default: return "value";
    }
}

Error invalid_type(const Json& value, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

Error missing_field(std::string_view name) { return Error(fmt::format("missing field `{}`", name)); }

Error invalid_length(std::size_t length, std::string_view expected) {
    return Error(fmt::format("invalid length {}, expected {}", length, expected));
}

Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view expected) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > max) return fail(fmt::format("invalid value: integer `{}`, expected {}", v, expected));
        return v;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<std::uint64_t>(v);
        return fail(fmt::format("invalid value: integer `{}`, expected {}", v, expected));
    }
    return std::unexpected(invalid_type(value, expected));
}

Result<std::int64_t> read_signed(const Json& value, std::int64_t min, std::int64_t max, std::string_view expected) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(max)) {
            return fail(fmt::format("invalid value: integer `{}`, expected {}", v, expected));
        }
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < min || v > max) return fail(fmt::format("invalid value: integer `{}`, expected {}", v, expected));
        return v;
    }
    return std::unexpected(invalid_type(value, expected));
}

Result<std::string> read_string(const Json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

Result<bool> read_bool(const Json& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

const Json* find(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string pretty(const Json& value) { return value.dump(2); }

std::string compact(const Json& value) { return value.dump(); }

}  // namespace qv::json
