/*
 * Sorts a connection by its first byte for TLS, or by comparing as much of the relay line's start
 * as has come.
 */
#include "server/first_bytes.hpp"

#include <algorithm>

namespace qv::signal_server {

FirstBytes sort_first_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return FirstBytes::need_more;
    if (bytes[0] == tls_handshake_record) return FirstBytes::tls;
    const std::size_t n = std::min(bytes.size(), relay_line_start.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (bytes[i] != static_cast<std::uint8_t>(relay_line_start[i])) return FirstBytes::stranger;
    }
    // "QVR" matches but gives n = 3 of 8: need_more.
    return n == relay_line_start.size() ? FirstBytes::relay : FirstBytes::need_more;
}

}  // namespace qv::signal_server
