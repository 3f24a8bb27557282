// The first bytes of a plain TCP connection to the signalling server's port,
// from anyone: the relay hand-shake line reader reads no further than its
// limit, gives back only what the bytes hold, and never calls a beginning of
// a valid line bad.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "relay/relay_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t line_max = 64;
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    const auto line = qv::signal_server::read_relay_line(received, line_max);
    using Status = qv::signal_server::RelayLine::Status;
    if (line.status == Status::incomplete) {
        qv::fuzz::check(size < line_max, "an incomplete line is shorter than the limit");
        qv::fuzz::check(received.find('\n') == std::string_view::npos, "an incomplete line has no line feed");
        return 0;
    }
    if (line.status == Status::bad) return 0;
    qv::fuzz::check(line.length <= line_max && line.length <= size, "a line within its limit and the bytes");
    const auto rebuilt = "QVRELAY " + line.token + " " + std::string(qv::signal_server::relay_role_text(line.role)) + "\n";
    qv::fuzz::check(received.substr(0, line.length) == rebuilt, "the line is exactly what it was read as");
    // Every beginning of a valid line asks for more.
    for (std::size_t cut = 0; cut < line.length; ++cut) {
        qv::fuzz::check(qv::signal_server::read_relay_line(received.substr(0, cut), line_max).status ==
                            Status::incomplete,
                        "a beginning of a valid line is incomplete");
    }
    return 0;
}
