#pragma once
// What the signalling side asks of the relay: a token for each pairing, and
// the connections whose first bytes are the relay line (handed over with
// those bytes still unread).
#include <functional>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

namespace qv::signal_server {

class RelayService;

struct RelayDoor {
    std::function<std::optional<std::string>()> issue_token;
    std::function<void(asio::ip::tcp::socket, asio::ip::address)> take;
};

// The door to `relay`, whose connections run on `executor`; the relay must
// outlive the connections it serves.
RelayDoor relay_door(RelayService& relay, asio::any_io_executor executor);

}  // namespace qv::signal_server
