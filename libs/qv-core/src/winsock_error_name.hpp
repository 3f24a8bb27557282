#pragma once
// Names and short descriptions of the Windows Sockets error codes, for the
// systems whose message tables lack some of them (Wine has no text for
// several, WSAEADDRINUSE among them).
#include <optional>
#include <string>

namespace qv::win {

// "WSAEADDRINUSE: address already in use" for 10048; nothing for a code
// outside the Windows Sockets set.
std::optional<std::string> winsock_error_name(int code);

}  // namespace qv::win
