/*
 * Wraps the relay in two callbacks that hold it by reference, so it must outlive them too.
 */
#include "server/relay_door.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "relay/relay_service.hpp"

namespace qv::signal_server {

RelayDoor relay_door(RelayService& relay, asio::any_io_executor executor) {
    return {
        [&relay] { return relay.issue_token(); },
        [&relay, executor](asio::ip::tcp::socket socket, asio::ip::address source) {
            // The line is still unread in the socket, hence the empty string.
            asio::co_spawn(executor, relay.serve(std::move(socket), std::string(), std::move(source)), asio::detached);
        },
    };
}

}  // namespace qv::signal_server
