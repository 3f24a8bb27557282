#include "tcp_stream.hpp"

namespace qv::net::detail {

void close_quietly(asio::ip::tcp::socket& stream) {
    asio::error_code ignored;
    stream.close(ignored);
}

std::string tcp_endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string ip = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return ip + ":" + std::to_string(endpoint.port());
}

}  // namespace qv::net::detail
