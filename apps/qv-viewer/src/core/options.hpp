#pragma once
// The viewer's command line, environment and remembered settings turned into
// one read-only record, and what to connect to. Names are exact and
// case-sensitive; a value option takes the next argument, and one that is the
// last argument is refused. A value that does not read is refused where the
// default would give the user more than asked (--seconds), else named on
// standard error with what is used instead. Unknown arguments are ignored.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/udp.hpp>

#include "qv/core/command_line.hpp"
#include "qv/core/error.hpp"
#include "qv/core/files.hpp"

namespace qv::viewer {

using ArgSpan = cli::ArgSpan;
using cli::arg_value;
using cli::flag_present;

inline constexpr std::uint32_t default_reconnect_max = 20;
inline constexpr std::uint64_t headless_default_seconds = 15;
inline constexpr std::uint8_t default_quality = 2;   // "1080P 标清"
inline constexpr std::uint8_t default_priority = 1;  // smooth
inline constexpr std::uint8_t quality_unrecognised = 255;
inline constexpr std::uint8_t priority_unrecognised = 2;

struct ViewerOptions {
    std::string server;
    bool server_named = false;  // by --server or a non-empty QV_SIGNAL, not the build's default
    std::vector<std::string> send_files;
    std::optional<std::string> out_path;
    std::optional<std::string> password;
    std::optional<std::string> send_keys;
    std::optional<std::string> pin_fp;
    std::optional<fs::path> trust_file;
    std::uint64_t seconds = 0;  // 0 = no limit
    std::uint32_t reconnect_max = default_reconnect_max;
    bool window = true;
    bool decode = true;
    bool input_test = false;
    bool no_server = false;
    bool lan = false;
    bool tcp = false;
    bool no_relay = false;
    bool no_prompt = false;
    bool clipboard = true;
    bool strict_identity = false;
    bool auto_reconnect = true;
    std::uint8_t priority = default_priority;
    bool priority_explicit = false;
    bool quality_explicit = false;
    std::uint8_t quality = default_quality;

    bool operator==(const ViewerOptions&) const = default;
};

// Where the options come from besides the command line: environment
// variables (nothing when unset or not valid text), the remembered settings
// (nothing when missing) and standard error for the notes on unknown words.
struct OptionSources {
    std::function<std::optional<std::string>(const char* name)> env;
    std::function<std::optional<std::string>(std::string_view key)> setting;
    std::function<void(std::string_view line)> eprint;
    // A stored setting that does not read: key, value, what the key takes, what runs instead.
    std::function<void(std::string_view key, std::string_view value, std::string_view accepted,
                       std::string_view instead)>
        unusable_setting;
};

// A direct address with an optional fallback code, or a code as typed.
struct DirectTarget {
    asio::ip::udp::endpoint address;
    std::optional<std::string> code;
    bool operator==(const DirectTarget&) const = default;
};
struct CodeTarget {
    std::string code;
    bool operator==(const CodeTarget&) const = default;
};
using ConnectTarget = std::variant<DirectTarget, CodeTarget>;

// Every option of the viewer, with what each value option takes.
const cli::OptionTable& viewer_option_table();
// A value option that is the last argument, is followed by another option's
// name, or (a path, --server) is given empty, is refused with the option and what
// should follow it: a script whose variable came out empty stops in words
// instead of running without the value (or opening the dialog).
Result<void> check_values_present(ArgSpan args);

// Plan index 0-3 of a quality word, or quality_unrecognised.
std::uint8_t parse_quality(std::string_view text);
// 1 smooth, 0 sharpen, or priority_unrecognised.
std::uint8_t parse_priority(std::string_view text);

// True when any argument asks for the version line.
bool wants_version(ArgSpan args);
// "qv-viewer 6.0.7 (ABI v2)"
std::string version_line();

// The signalling server the build names (QV_SIGNAL_SERVER), empty when it names none.
std::string default_signal_server();

// Refuses an option without its value, a --seconds that does not read and
// --tcp with --no-server; names on standard error a value it replaces.
Result<ViewerOptions> read_viewer_options(ArgSpan args, const OptionSources& sources);

// "a.b.c.d:port" or "localhost:port" (the loopback address), for a port
// from 1 to 65535 and an address a host can have: not 0.0.0.0, not a
// broadcast, multicast or reserved one. The host waits on IPv4 only, so an
// IPv6 address is refused in words.
Result<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);
// The code without separators, or "连接码不合法：…".
Result<std::string> checked_code(std::string_view typed);
// "--connect 需要 ip:port" with the parse failure as its cause.
Error connect_arg_error(const Error& parse_failure);

// The target named on the command line: --connect (with --code as fallback),
// else --code; nothing means the connect dialog. A code that is not one is
// refused here, also as the fallback of --connect.
Result<std::optional<ConnectTarget>> command_line_target(ArgSpan args);

}  // namespace qv::viewer
