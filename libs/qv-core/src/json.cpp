#include "qv/core/json.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace qv::json {

Result<Json> parse_strict(std::string_view text) {
    // Track the keys of each open object to refuse duplicates, which the
    // reader would otherwise resolve silently by keeping the last one.
    // Nesting is bounded so that hostile input cannot build a value whose
    // handling recurses without end; a deeper value is not even kept.
    constexpr int max_depth = 128;
    std::vector<std::set<std::string>> open_objects;
    std::string duplicate;
    int depth = 0;
    bool too_deep = false;
    auto callback = [&](int /*depth*/, nlohmann::json::parse_event_t event, Json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
        case Event::object_start:
            open_objects.emplace_back();
            if (++depth > max_depth) too_deep = true;
            break;
        case Event::object_end:
            if (!open_objects.empty()) open_objects.pop_back();
            --depth;
            break;
        case Event::array_start:
            if (++depth > max_depth) too_deep = true;
            break;
        case Event::array_end:
            --depth;
            break;
        case Event::key:
            if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
                duplicate.empty()) {
                duplicate = parsed.get<std::string>();
            }
            break;
        default:
            break;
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
