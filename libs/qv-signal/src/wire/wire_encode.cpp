// Writing messages: compact JSON with the fields in table order, escaping only
// what JSON requires, so the server sees exactly the text peers always sent.
#include <fmt/format.h>

#include "qv/core/utf.hpp"
#include "qv/signal/wire.hpp"
#include "signal_tags.hpp"

namespace qv::signal {

namespace {

// Builds one JSON object as text. key() writes the brace or comma and the colon, and the value
// call that follows writes the value, so the calls must alternate between key() and one value.
// finish() closes the object and empties the writer, so each Writer serves for a single object.
class Writer {
public:
    Writer() { out_.reserve(128); }

    void key(std::string_view name) {
        // The first key opens the object and each later one adds a comma, so callers never write
        // either themselves.
        out_.push_back(first_ ? '{' : ',');
        first_ = false;
        string(name);
        out_.push_back(':');
    }
    // Keys and values both pass through here. Because a line feed inside text becomes the two
    // characters \n, an encoded message never contains a raw line feed, which write_signal uses to
    // end the line.
    void string(std::string_view text) {
        // A std::string may hold bytes that are no UTF-8; JSON text must be.
        const std::string valid = is_valid_utf8(text) ? std::string(text) : utf16_to_utf8(utf8_to_utf16(text));
        out_.push_back('"');
        for (const char c : valid) {
            switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\t': out_ += "\\t"; break;
            case '\n': out_ += "\\n"; break;
            case '\f': out_ += "\\f"; break;
            case '\r': out_ += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out_ += fmt::format("\\u00{:02x}", static_cast<unsigned>(c));
                } else {
                    out_.push_back(c);
                }
            }
        }
        out_.push_back('"');
    }
    void number(std::uint64_t value) { out_ += fmt::format("{}", value); }
    void role(Role value) { string(role_text(value)); }
    void candidates(const std::vector<Candidate>& list) {
        out_.push_back('[');
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0) out_.push_back(',');
            // Each candidate gets a writer of its own, since the outer one has already cleared
            // first_ and would start the nested object with a comma.
            Writer item;
            item.key("kind");
            item.string(list[i].kind);
            item.key("addr");
            item.string(list[i].addr);
            item.key("port");
            item.number(list[i].port);
            item.key("prio");
            item.number(list[i].prio);
            out_ += item.finish();
        }
        out_.push_back(']');
    }
    std::string finish() {
        // Without a single key no brace has been opened yet; this makes the result {} instead of a
        // lone closing brace.
        if (first_) out_.push_back('{');
        out_.push_back('}');
        return std::move(out_);
    }

private:
    std::string out_;
    bool first_ = true;
};

// Visitor that writes the fields of the message after its tag. The order of the calls is the order
// on the wire, and the client test compares whole lines, so moving a pair changes the protocol
// text. std::visit needs an overload for each alternative of Signal, or the build fails.
struct Fields {
    Writer& w;
    void operator()(const Hello& m) const {
        w.key("v");
        w.number(m.v);
        w.key("code");
        w.string(m.code);
        w.key("role");
        w.role(m.role);
        w.key("ver");
        w.string(m.ver);
    }
    void operator()(const Session& m) const {
        w.key("session_id");
        w.string(m.session_id);
        w.key("role");
        w.role(m.role);
        w.key("peer");
        w.candidates(m.peer);
    }
    void operator()(const Candidates& m) const {
        w.key("list");
        w.candidates(m.list);
    }
    void operator()(const Relay& m) const {
        w.key("token");
        w.string(m.token);
    }
    void operator()(const Punch& m) const {
        w.key("round");
        w.number(m.round);
        w.key("deadline_ms");
        w.number(m.deadline_ms);
    }
    void operator()(const Established& m) const {
        w.key("path");
        w.string(m.path);
        w.key("rtt_ms");
        w.number(m.rtt_ms);
    }
    void operator()(const Refresh& m) const {
        w.key("reason");
        w.string(m.reason);
    }
    void operator()(const Ctrl& m) const {
        w.key("fps");
        w.number(m.fps);
        w.key("scale");
        w.number(m.scale);
        w.key("quality");
        w.number(m.quality);
        w.key("pref");
        w.string(m.pref);
    }
    void operator()(const Fb& m) const {
        w.key("lag");
        w.number(m.lag);
        w.key("rtt");
        w.number(m.rtt);
        w.key("e2e");
        w.number(m.e2e);
        w.key("rx");
        w.number(m.rx);
    }
    void operator()(const Bye& m) const {
        w.key("reason");
        w.string(m.reason);
    }
    void operator()(const Ping& m) const {
        w.key("ts");
        w.number(m.ts);
    }
    void operator()(const Pong& m) const {
        w.key("ts");
        w.number(m.ts);
    }
};

}  // namespace

std::string_view role_text(Role role) { return role == Role::host ? "host" : "viewer"; }

// Looks the tag up by the variant's index, so the table must keep the same order as the
// alternatives of Signal.
std::string_view signal_tag(const Signal& message) { return detail::signal_tags[message.index()]; }

Signal signal_hello(std::string_view code, Role role, std::string_view version) {
    return Hello{signal_protocol_version, std::string(code), role, std::string(version)};
}

// The tag goes first under "t", then the fields join the same object: Ping with ts 1 gives
// {"t":"ping","ts":1}. The line feed is left to write_signal.
std::string encode_signal(const Signal& message) {
    Writer w;
    w.key("t");
    w.string(signal_tag(message));
    std::visit(Fields{w}, message);
    return w.finish();
}

std::string display_wire_error(const WireError& error) {
    switch (error.kind) {
    case WireError::Kind::Io: return fmt::format("IO 错误：{}", error.text);
    case WireError::Kind::LineTooLong:
        // Names the limit itself and ignores error.text, unlike the other two kinds.
        return fmt::format("对端发来超过 {} 字节的单行（协议错误或恶意）", max_signal_line);
    case WireError::Kind::Json: return fmt::format("JSON 解析失败：{}", error.text);
    }
    return error.text;
}

}  // namespace qv::signal
