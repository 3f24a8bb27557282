#pragma once
// The relay hand-shake line a client writes first on a plain TCP connection:
// "QVRELAY <token> <host|viewer>\n", then the bridge frames of its QUIC
// connection. Read from the bytes received so far, which may stop anywhere
// in the line or run past it.
#include <cstddef>
#include <string>
#include <string_view>

namespace qv::signal_server {

enum class RelayRole { host, viewer };

std::string_view relay_role_text(RelayRole role);

struct RelayLine {
    enum class Status {
        incomplete,  // a beginning of a line that may still become valid: read more
        bad,         // never a valid line, whatever follows
        complete,
    };
    Status status = Status::incomplete;
    std::string token;             // complete only
    RelayRole role = RelayRole::host;  // complete only
    std::size_t length = 0;        // complete only: the line's bytes with its line feed
};

// `received` is everything the connection sent so far. A line longer than
// `line_max` bytes (line feed included) is bad, so is anything that departs
// from the form: another word, a missing or doubled space, an empty token, a
// token byte outside printable ASCII, a carriage return.
RelayLine read_relay_line(std::string_view received, std::size_t line_max);

}  // namespace qv::signal_server
