#pragma once
// TCP keep-alive with our own idle time and probe interval; the system's
// refusal of either is no failure.
#include <chrono>

#include <asio/ip/tcp.hpp>

namespace qv::signal::detail {

void set_keepalive(asio::ip::tcp::socket& socket, std::chrono::seconds idle, std::chrono::seconds interval);

}  // namespace qv::signal::detail
