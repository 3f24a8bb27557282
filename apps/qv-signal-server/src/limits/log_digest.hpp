#pragma once
// What the log may show of a secret (a relay token, a connection code): the
// first 8 hex digits of its SHA-256, enough to follow one through the log,
// nothing that helps to guess it.
#include <string>
#include <string_view>

namespace qv::signal_server {

std::string log_digest(std::string_view secret);

}  // namespace qv::signal_server
