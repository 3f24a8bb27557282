#include "qv/core/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "qv/core/command_line.hpp"
#include "qv/core/marked_text.hpp"

namespace qv::json {

namespace {

// Nesting is bounded so that hostile input cannot build a value whose
// handling recurses without end; a deeper value is not even kept.
constexpr std::size_t max_depth = 128;

std::string too_deep_text() { return fmt::format("recursion limit exceeded: more than {} levels", max_depth); }

// Builds the value from the parser's events. A key the reader does not know
// is skipped with its whole value, which is never stored (so it costs nothing
// but its parsing, however many such keys come); a known key given twice in
// one object is refused, as the reader would otherwise resolve it silently by
// keeping the last one. Objects are filled in the order of their keys, each
// key found once through a set, so a long object costs no search per key.
class RecordBuilder {
public:
    explicit RecordBuilder(const KeyFilter* known) : known_(known) {}

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool value) { return scalar(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return scalar(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(Json(value)); }
    bool number_float(Json::number_float_t value, const std::string&) { return scalar(Json(value)); }
    bool string(std::string& value) { return scalar(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return scalar(Json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& name) {
        if (skipping_ > 0) return true;
        Frame& object = frames_.back();
        if (known_ != nullptr && !(*known_)(path_, name)) {
            skip_next_ = true;
            return true;
        }
        if (!object.keys.insert(name).second) {
            fault_ = fmt::format("duplicate field `{}`", name);
            return false;
        }
        key_ = std::move(name);
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        fault_ = error.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (auto bracket = fault_.find("] "); fault_.starts_with("[json.exception") && bracket != std::string::npos) {
            fault_.erase(0, bracket + 2);
        }
        // "; last read: '…'" quotes the file: a file's bytes that are no
        // printable text never reach a message.
        if (const auto quoted = fault_.find("; last read: '"); quoted != std::string::npos) {
            const std::string_view read = std::string_view(fault_).substr(quoted);
            if (!std::all_of(read.begin(), read.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
                fault_.erase(quoted);
            }
        }
        return false;
    }

    Json& value() { return root_; }
    const std::string& fault() const { return fault_; }

private:
    struct Frame {
        Json* value;
        std::size_t elements = 0;                  // arrays: how many so far
        std::set<std::string, std::less<>> keys;  // objects: the keys so far
    };

    bool scalar(Json value) {
        if (skipping_ > 0) return true;
        if (skip_next_) {
            skip_next_ = false;
            return true;
        }
        place(std::move(value));
        return true;
    }

    bool open(Json container) {
        if (++depth_ > max_depth) {
            fault_ = too_deep_text();
            return false;
        }
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        if (skip_next_) {
            skip_next_ = false;
            skipping_ = 1;
            return true;
        }
        std::optional<JsonStep> step;
        if (!frames_.empty()) {
            const Frame& parent = frames_.back();
            step = parent.value->is_array() ? JsonStep{true, parent.elements, {}} : JsonStep{false, 0, key_};
        }
        Json* placed = place(std::move(container));
        if (step) path_.push_back(std::move(*step));
        frames_.push_back(Frame{placed, 0, {}});
        return true;
    }

    bool close() {
        --depth_;
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        frames_.pop_back();
        if (!path_.empty()) path_.pop_back();
        return true;
    }

    Json* place(Json value) {
        if (frames_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Frame& parent = frames_.back();
        if (parent.value->is_array()) {
            auto& elements = *parent.value->get_ptr<Json::array_t*>();
            elements.push_back(std::move(value));
            ++parent.elements;
            return &elements.back();
        }
        // The key is new to this object (checked above): appended without
        // the ordered map's search for it.
        auto& members = static_cast<Json::object_t::Container&>(*parent.value->get_ptr<Json::object_t*>());
        members.emplace_back(std::move(key_), std::move(value));
        return &members.back().second;
    }

    const KeyFilter* known_;
    Json root_;
    std::vector<Frame> frames_;
    std::vector<JsonStep> path_;  // how each open container but the outermost was reached
    std::string key_;             // the key whose value comes next
    bool skip_next_ = false;      // the next value belongs to an unknown key
    std::size_t skipping_ = 0;    // containers open inside a skipped value
    std::size_t depth_ = 0;
    std::string fault_;
};

Result<Json> parse_checked(std::string_view text, const KeyFilter* known) {
    // A file saved as UTF-16 or UTF-32 is named by its encoding, not by the
    // bytes the parser choked on.
    if (const TextEncoding marked = marked_encoding(text); marked == TextEncoding::utf16_little_endian ||
                                                           marked == TextEncoding::utf16_big_endian ||
                                                           marked == TextEncoding::utf32) {
        return fail(
            fmt::format("它是 {} 编码的文本（以字节顺序标记开头），这里只读 UTF-8 的 JSON", encoding_name(marked)));
    }
    RecordBuilder builder(known);
    if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false)) {
        return fail(builder.fault());
    }
    return std::move(builder.value());
}

}  // namespace

Result<Json> parse_record(std::string_view text, const KeyFilter& known) { return parse_checked(text, &known); }

Result<Json> parse_strict(std::string_view text, std::span<const std::string_view> record_keys) {
    const KeyFilter known = [record_keys](std::span<const JsonStep>, std::string_view key) {
        return std::find(record_keys.begin(), record_keys.end(), key) != record_keys.end();
    };
    return parse_checked(text, &known);
}

Result<Json> parse_strict(std::string_view text) { return parse_checked(text, nullptr); }

std::string describe(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    // Echoed the way every value from outside is: printable and cut, so that
    // a long or hostile string does not fill (or steer) a console line.
    case Json::value_t::string: return fmt::format("string \"{}\"", cli::shown_value(value.get<std::string>()));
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
