#pragma once
// The host's identity checked against what the user expects: the --pin-fp
// text, and the known-hosts store that tells known hosts from new ones and
// notices when a host reached the same way as before shows another identity.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/output.hpp"
#include "qv/core/error.hpp"
#include "qv/core/files.hpp"
#include "qv/net/identity.hpp"

namespace qv::viewer {

// Drops spaces, tabs, line breaks, "-" and ":", then needs exactly 64 hex
// digits in either case.
std::optional<net::Fingerprint> parse_fingerprint(std::string_view text);

// "--pin-fp 需要 64 位十六进制指纹…" naming the value as given.
Error pin_fp_error(std::string_view value);

// The age of a previous sighting: "未知" for 0, else seconds, minutes, hours or days ago.
std::string seen_ago(std::uint64_t previous, std::uint64_t now);

// The text printed (and shown with a window) when a host is recorded for the first time.
std::string first_sight_text(const net::Fingerprint& fingerprint);

// How this connection reached the host, for telling a changed identity from a new host.
struct HostRoute {
    std::string code;     // the connection code as typed; empty when none
    std::string address;  // "ip:port" when reached by the direct address; else empty
};

struct PinSettings {
    fs::path store_path;
    bool strict_identity = false;
    std::uint64_t now = 0;  // Unix seconds
};

enum class Sighting { Known, New, Changed, StoreFailed };

struct PinReport {
    Sighting sighting = Sighting::New;
    // With a window the user must read this before the session goes on:
    // the first-sight text for New, the warning for Changed; else empty.
    std::string box_text;
};

// Caption of the box that warns about a changed identity.
inline constexpr std::string_view changed_identity_caption = "被控端的身份指纹变了";

// Looks the fingerprint up, refuses what strict mode refuses, records the
// connection and prints what the user needs to know. Store failures are
// reported on standard error and never end the session.
Result<PinReport> check_known_host(const net::Fingerprint& fingerprint, const HostRoute& route,
                                   const PinSettings& settings, const ViewerOutput& out);

}  // namespace qv::viewer
