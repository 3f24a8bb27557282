#pragma once
// What travels on the signalling connection: one compact JSON message per
// line. Clients send Hello, Candidates and Established; they read all twelve
// kinds, act on a few and drop the rest.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "qv/core/byte_stream.hpp"
#include "qv/core/error.hpp"
#include "qv/net/candidate.hpp"

namespace qv::signal {

using net::Candidate;

enum class Role : std::uint8_t { host = 0, viewer = 1 };

std::string_view role_text(Role role);

struct Hello {
    std::uint16_t v = 0;
    std::string code;
    Role role = Role::host;
    std::string ver;
    bool operator==(const Hello&) const = default;
};
struct Session {
    std::string session_id;
    Role role = Role::host;
    std::vector<Candidate> peer;
    bool operator==(const Session&) const = default;
};
struct Candidates {
    std::vector<Candidate> list;
    bool operator==(const Candidates&) const = default;
};
struct Relay {
    std::string token;
    bool operator==(const Relay&) const = default;
};
struct Punch {
    std::uint8_t round = 0;
    std::uint64_t deadline_ms = 0;
    bool operator==(const Punch&) const = default;
};
struct Established {
    std::string path;  // "p2p-out", "p2p-in", "relay", "tcp"
    std::uint32_t rtt_ms = 0;
    bool operator==(const Established&) const = default;
};
struct Refresh {
    std::string reason;
    bool operator==(const Refresh&) const = default;
};
struct Ctrl {
    std::uint8_t fps = 0;
    std::uint8_t scale = 0;
    std::uint8_t quality = 0;
    std::string pref;
    bool operator==(const Ctrl&) const = default;
};
struct Fb {
    std::uint32_t lag = 0;
    std::uint32_t rtt = 0;
    std::uint32_t e2e = 0;
    std::uint64_t rx = 0;
    bool operator==(const Fb&) const = default;
};
struct Bye {
    std::string reason;
    bool operator==(const Bye&) const = default;
};
struct Ping {
    std::uint64_t ts = 0;
    bool operator==(const Ping&) const = default;
};
struct Pong {
    std::uint64_t ts = 0;
    bool operator==(const Pong&) const = default;
};

// In wire order: the index is the variant's position in the message table.
using Signal = std::variant<Hello, Session, Candidates, Relay, Punch, Established, Refresh, Ctrl, Fb, Bye, Ping, Pong>;

inline constexpr std::uint16_t signal_protocol_version = 4;
inline constexpr std::string_view app_version = "6.0.7";

Signal signal_hello(std::string_view code, Role role, std::string_view version);

// The wire tag of a message ("hello", "session", ...).
std::string_view signal_tag(const Signal& message);

struct WireError {
    enum class Kind { Io, LineTooLong, Json };

    Kind kind = Kind::Io;
    std::string text;  // Io: the stream's error; Json: the reader's description

    static WireError io(std::string error) { return {Kind::Io, std::move(error)}; }
    static WireError line_too_long() { return {Kind::LineTooLong, {}}; }
    static WireError json(std::string detail) { return {Kind::Json, std::move(detail)}; }

    bool operator==(const WireError&) const = default;
};

std::string display_wire_error(const WireError& error);

inline constexpr std::size_t max_signal_line = 65536;  // line feed included
inline constexpr std::size_t signal_read_buffer_size = 8192;

// Compact JSON without the line feed: `t` first, then the fields in table order.
std::string encode_signal(const Signal& message);

// One line's text (line feed and trailing white space already gone) as exactly one message.
Result<Signal> decode_signal(std::string_view text);

// Writes the message and its line feed; the stream's write sends every byte.
asio::awaitable<Result<void, WireError>> write_signal(ByteStream& stream, const Signal& message);

// The buffered read side of a connection. A read abandoned by a time-out (its
// operation cancelled) keeps the part of a line gathered so far, and the next
// read continues that line.
class SignalReader {
public:
    explicit SignalReader(ByteStream& stream);

    // The next message; nothing at the end of the stream. A read whose
    // stream fails while the read is being cancelled throws the cancellation.
    asio::awaitable<Result<std::optional<Signal>, WireError>> read_signal();

    // Whether the reader holds no byte of a message yet: it may then be
    // released, and a new one on the same stream continues where it stopped.
    bool holds_nothing() const { return begin_ == end_ && line_.empty() && !ended_; }

private:
    ByteStream* stream_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::string line_;
    bool ended_ = false;
};

asio::awaitable<Result<std::optional<Signal>, WireError>> read_signal(SignalReader& reader);

// The next message unless `limit` passes first (an empty outer optional). A
// message whose last byte arrives as the time runs out is still delivered:
// racing the read against the timer and keeping only the winner would drop it.
// So is the end of the stream or a failure, and an exception from the stream
// is a failure (kind Io) too: only the cut read itself is the time-out.
asio::awaitable<std::optional<Result<std::optional<Signal>, WireError>>> read_signal_within(
    SignalReader& reader, std::chrono::milliseconds limit);

// Decoding the line's bytes: lossy UTF-8, trailing Unicode white space trimmed.
Result<Signal, WireError> decode_signal_line(std::string_view line);

}  // namespace qv::signal
