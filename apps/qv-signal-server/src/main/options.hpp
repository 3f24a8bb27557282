#pragma once
// The command line: make a certificate, or serve. Read with the reader both
// programs use (one wording for every refusal); a bad option or value is
// refused as a whole, with words that say what to give instead.
#include <filesystem>
#include <string>
#include <variant>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "qv/core/command_line.hpp"
#include "qv/core/error.hpp"

namespace qv::signal_server {

inline constexpr std::uint16_t default_signal_port = 47900;
inline constexpr std::uint16_t default_stun_port = 3478;

struct ShowHelp {};
struct ShowVersion {};
struct NewCertificate {
    std::filesystem::path folder;
    bool force = false;  // replace an existing key
};
struct Serve {
    std::filesystem::path certificate;
    std::filesystem::path key;
    asio::ip::tcp::endpoint listen{asio::ip::address_v4::any(), default_signal_port};
    asio::ip::udp::endpoint stun{asio::ip::address_v4::any(), default_stun_port};
};
using Command = std::variant<ShowHelp, ShowVersion, NewCertificate, Serve>;

Result<Command> read_command(cli::ArgSpan args);

// "<address>:<port>": an IPv4 address, or an IPv6 one in brackets; port 0
// lets the system choose (the log names the port taken).
Result<asio::ip::tcp::endpoint> read_endpoint(std::string_view option, std::string_view text);

std::string help_text();
std::string version_line();

}  // namespace qv::signal_server
