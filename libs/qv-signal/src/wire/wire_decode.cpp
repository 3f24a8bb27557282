// Reading messages with the common strict JSON reader: every field required
// and typed to its width, unknown keys skipped unread, a record also accepted
// as the array of its values.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "qv/core/json.hpp"
#include "qv/core/utf.hpp"
#include "qv/signal/wire.hpp"
#include "signal_tags.hpp"

namespace qv::signal {

namespace {

using json::Json;

// The fields of each message, in the order of the message table, and of the
// candidates they carry.
constexpr std::string_view hello_fields[] = {"v", "code", "role", "ver"};
constexpr std::string_view session_fields[] = {"session_id", "role", "peer"};
constexpr std::string_view candidates_fields[] = {"list"};
constexpr std::string_view relay_fields[] = {"token"};
constexpr std::string_view punch_fields[] = {"round", "deadline_ms"};
constexpr std::string_view established_fields[] = {"path", "rtt_ms"};
constexpr std::string_view reason_fields[] = {"reason"};
constexpr std::string_view ctrl_fields[] = {"fps", "scale", "quality", "pref"};
constexpr std::string_view fb_fields[] = {"lag", "rtt", "e2e", "rx"};
constexpr std::string_view ts_fields[] = {"ts"};
constexpr std::string_view candidate_fields[] = {"kind", "addr", "port", "prio"};

std::span<const std::string_view> fields_of(std::size_t variant) {
    switch (variant) {
    case 0: return hello_fields;
    case 1: return session_fields;
    case 2: return candidates_fields;
    case 3: return relay_fields;
    case 4: return punch_fields;
    case 5: return established_fields;
    case 6:
    case 9: return reason_fields;
    case 7: return ctrl_fields;
    case 8: return fb_fields;
    default: return ts_fields;
    }
}

bool contains(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The field a step into the message names: its key, or in the array form the
// field at that position after the tag.
std::string_view field_at(const json::JsonStep& step, std::span<const std::string_view> fields) {
    if (!step.in_array) return step.key;
    if (step.index == 0 || step.index > fields.size()) return {};
    return fields[step.index - 1];
}

// The keys a message of `variant` is read by, where it reads them: the tag
// and the variant's fields; inside its role, the two unit variants, and in
// their content any key (which makes the content non-empty); inside its
// candidates, theirs. Any other key is skipped with its value, so a key the
// variant does not have may even come twice.
json::KeyFilter keys_of(std::size_t variant) {
    return [fields = fields_of(variant)](std::span<const json::JsonStep> path, std::string_view key) {
        if (path.empty()) return key == "t" || contains(fields, key);
        const std::string_view field = field_at(path[0], fields);
        if (!contains(fields, field)) return false;
        if (field == "role") return path.size() == 2 || (path.size() == 1 && (key == "host" || key == "viewer"));
        if (field == "peer" || field == "list") {
            return path.size() == 2 && path[1].in_array && contains(candidate_fields, key);
        }
        return false;
    };
}

// The fields of a record in `names` order, from its object or array form.
// `offset` skips leading array elements (a message's tag).
Result<std::vector<const Json*>> record_fields(const Json& value, std::span<const std::string_view> names,
                                               std::string_view what, std::size_t offset = 0) {
    std::vector<const Json*> fields;
    if (value.is_object()) {
        for (const auto name : names) {
            const Json* field = json::find(value, name);
            if (field == nullptr) return std::unexpected(json::missing_field(name));
            fields.push_back(field);
        }
        return fields;
    }
    if (value.is_array()) {
        if (value.size() != offset + names.size()) {
            return std::unexpected(
                json::invalid_length(value.size() - offset, fmt::format("{} with {} elements", what, names.size())));
        }
        for (std::size_t i = 0; i < names.size(); ++i) fields.push_back(&value[offset + i]);
        return fields;
    }
    return std::unexpected(json::invalid_type(value, what));
}

Result<Role> read_role(const Json& value) {
    const auto by_name = [](std::string_view name) -> Result<Role> {
        if (name == "host") return Role::host;
        if (name == "viewer") return Role::viewer;
        return fail(fmt::format("unknown variant `{}`, expected `host` or `viewer`", name));
    };
    if (value.is_string()) return by_name(value.get_ref<const std::string&>());
    if (value.is_number_unsigned() || value.is_number_integer()) {
        auto index = json::read_unsigned(value, 1, "variant index 0 <= i < 2");
        if (!index) return std::unexpected(index.error());
        return *index == 0 ? Role::host : Role::viewer;
    }
    if (value.is_object() && value.size() == 1) {
        const auto& content = value.begin().value();
        if (!content.is_null() && !(content.is_object() && content.empty())) {
            return std::unexpected(json::invalid_type(content, "unit variant"));
        }
        return by_name(value.begin().key());
    }
    return std::unexpected(json::invalid_type(value, "enum Role"));
}

Result<Candidate> read_candidate(const Json& value) {
    auto fields = record_fields(value, candidate_fields, "struct Candidate");
    if (!fields) return std::unexpected(fields.error());
    auto kind = json::read_string(*(*fields)[0]);
    if (!kind) return std::unexpected(kind.error());
    auto addr = json::read_string(*(*fields)[1]);
    if (!addr) return std::unexpected(addr.error());
    auto port = json::read_uint<std::uint16_t>(*(*fields)[2]);
    if (!port) return std::unexpected(port.error());
    auto prio = json::read_uint<std::uint32_t>(*(*fields)[3]);
    if (!prio) return std::unexpected(prio.error());
    return Candidate{std::move(*kind), std::move(*addr), *port, *prio};
}

Result<std::vector<Candidate>> read_candidates(const Json& value) {
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
    std::vector<Candidate> list;
    list.reserve(value.size());
    for (const auto& item : value) {
        auto candidate = read_candidate(item);
        if (!candidate) return std::unexpected(candidate.error());
        list.push_back(std::move(*candidate));
    }
    return list;
}

// Reads one typed field into `out`; the first failure wins.
struct FieldReader {
    const std::vector<const Json*>& fields;
    std::size_t next = 0;
    std::optional<Error> error;

    template <class T>
    void operator()(T& out) {
        if (error) return;
        const Json& value = *fields[next++];
        Result<T> read = [&]() -> Result<T> {
            if constexpr (std::is_same_v<T, std::string>) {
                return json::read_string(value);
            } else if constexpr (std::is_same_v<T, Role>) {
                return read_role(value);
            } else if constexpr (std::is_same_v<T, std::vector<Candidate>>) {
                return read_candidates(value);
            } else {
                return json::read_uint<T>(value);
            }
        }();
        if (read) {
            out = std::move(*read);
        } else {
            error = read.error();
        }
    }
};

template <class Message, class... Members>
Result<Signal> read_message(const Json& value, std::string_view what, std::size_t offset,
                            std::span<const std::string_view> names, Members Message::*... members) {
    auto fields = record_fields(value, names, what, offset);
    if (!fields) return std::unexpected(fields.error());
    Message message;
    FieldReader reader{*fields};
    (reader(message.*members), ...);
    if (reader.error) return std::unexpected(*reader.error);
    return Signal(std::move(message));
}

Result<Signal> read_variant(std::size_t index, const Json& value, std::size_t offset) {
    const auto names = fields_of(index);
    switch (index) {
    case 0:
        return read_message(value, "struct variant Signal::Hello", offset, names, &Hello::v, &Hello::code, &Hello::role,
                            &Hello::ver);
    case 1:
        return read_message(value, "struct variant Signal::Session", offset, names, &Session::session_id,
                            &Session::role, &Session::peer);
    case 2: return read_message(value, "struct variant Signal::Candidates", offset, names, &Candidates::list);
    case 3: return read_message(value, "struct variant Signal::Relay", offset, names, &Relay::token);
    case 4: return read_message(value, "struct variant Signal::Punch", offset, names, &Punch::round, &Punch::deadline_ms);
    case 5:
        return read_message(value, "struct variant Signal::Established", offset, names, &Established::path,
                            &Established::rtt_ms);
    case 6: return read_message(value, "struct variant Signal::Refresh", offset, names, &Refresh::reason);
    case 7:
        return read_message(value, "struct variant Signal::Ctrl", offset, names, &Ctrl::fps, &Ctrl::scale,
                            &Ctrl::quality, &Ctrl::pref);
    case 8:
        return read_message(value, "struct variant Signal::Fb", offset, names, &Fb::lag, &Fb::rtt, &Fb::e2e, &Fb::rx);
    case 9: return read_message(value, "struct variant Signal::Bye", offset, names, &Bye::reason);
    case 10: return read_message(value, "struct variant Signal::Ping", offset, names, &Ping::ts);
    default: return read_message(value, "struct variant Signal::Pong", offset, names, &Pong::ts);
    }
}

Result<std::size_t> tag_index(const Json& tag) {
    if (!tag.is_string()) return std::unexpected(json::invalid_type(tag, "variant identifier"));
    const auto& text = tag.get_ref<const std::string&>();
    const auto& tags = detail::signal_tags;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (tags[i] == text) return i;
    }
    std::string expected;
    for (const auto known : tags) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", known);
    return fail(fmt::format("unknown variant `{}`, expected one of {}", text, expected));
}

// Everything from the end of the text that Unicode calls white space.
std::string_view trim_end(std::string_view text) {
    std::size_t keep = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        i = std::min(text.size(), i + length);
        std::u16string unit = utf8_to_utf16(text.substr(start, i - start));
        char32_t c = unit.empty() ? 0 : unit[0];
        if (unit.size() == 2) c = 0x10000 + ((unit[0] - 0xD800) << 10) + (unit[1] - 0xDC00);
        if (!is_white_space(c)) keep = i;
    }
    return text.substr(0, keep);
}

}  // namespace

Result<Signal> decode_signal(std::string_view text) {
    // The tag may stand anywhere among the keys: a first reading takes it
    // alone, a second one the message with the keys of its variant.
    const json::KeyFilter tag_only = [](std::span<const json::JsonStep> path, std::string_view key) {
        return path.empty() && key == "t";
    };
    auto outline = json::parse_record(text, tag_only);
    if (!outline) return std::unexpected(outline.error());
    Result<std::size_t> index = fail("");
    std::size_t offset = 0;
    if (outline->is_object()) {
        const Json* tag = json::find(*outline, "t");
        if (tag == nullptr) return std::unexpected(json::missing_field("t"));
        index = tag_index(*tag);
    } else if (outline->is_array()) {
        if (outline->empty()) return std::unexpected(json::invalid_length(0, "a tag and the variant's fields"));
        index = tag_index((*outline)[0]);
        offset = 1;
    } else {
        return std::unexpected(json::invalid_type(*outline, "internally tagged enum Signal"));
    }
    if (!index) return std::unexpected(index.error());
    auto parsed = json::parse_record(text, keys_of(*index));
    if (!parsed) return std::unexpected(parsed.error());
    return read_variant(*index, *parsed, offset);
}

Result<Signal, WireError> decode_signal_line(std::string_view line) {
    const std::string text = is_valid_utf8(line) ? std::string(line) : utf16_to_utf8(utf8_to_utf16(line));
    auto message = decode_signal(trim_end(text));
    // The reasons quote the server's own text (an unknown tag or role, a
    // string of the wrong type); they reach consoles, logs and boxes escaped.
    if (!message) return std::unexpected(WireError::json(printable_text(message.error().display())));
    return std::move(*message);
}

}  // namespace qv::signal
