#include "session/lan_discover.hpp"

#include <array>
#include <chrono>
#include <functional>

#include <asio/io_context.hpp>

#include "qv/core/files.hpp"
#include "qv/net/lan.hpp"
#include "qv/proto/code.hpp"
#include "session/lan_interfaces.hpp"

namespace qv::viewer {
namespace {

constexpr std::size_t datagram_limit = 256;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Datagrams that say nothing about the network: an ICMP report of an earlier
// send to a port nobody listens on (Windows hands it to the next receive) or
// a datagram longer than any discovery message.
bool foreign_datagram(const asio::error_code& error) {
    return error == asio::error::connection_reset || error == asio::error::connection_refused ||
           error == asio::error::message_size;
}

}  // namespace

LanProbe default_lan_probe() {
    LanProbe probe;
    probe.destinations.push_back(asio::ip::address_v4::broadcast());
    for (const auto& address : ipv4_broadcast_addresses()) probe.destinations.push_back(address);
    for (std::uint32_t port = net::discovery_first_port; port <= net::discovery_last_port; ++port) {
        probe.ports.push_back(static_cast<std::uint16_t>(port));
    }
    return probe;
}

std::optional<asio::ip::udp::endpoint> lan_reply_address(std::string_view datagram, std::string_view code,
                                                         const asio::ip::udp::endpoint& sender) {
    const auto message = net::parse_discovery_datagram(bytes_of(datagram));
    if (!message || message->kind != net::discovery_reply) return std::nullopt;
    const auto answered = proto::normalize_code(message->code);
    if (!answered || *answered != code) return std::nullopt;
    return asio::ip::udp::endpoint(sender.address(), message->port.value_or(sender.port()));
}

Result<std::optional<asio::ip::udp::endpoint>> lan_discover(std::string_view code, std::chrono::milliseconds wait,
                                                            const LanProbe& probe) {
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    asio::error_code error;
    socket.open(asio::ip::udp::v4(), error);
    if (!error) socket.bind({asio::ip::address_v4::any(), 0}, error);
    if (error) return fail(os_error_text(error));
    socket.set_option(asio::socket_base::broadcast(true), error);
    if (error) return fail(os_error_text(error));

    const std::string request = net::format_discovery_request(code);
    for (const auto port : probe.ports) {
        for (const auto& destination : probe.destinations) {
            // Twice in a row: one lost datagram must not cost the whole search.
            for (int copy = 0; copy < 2; ++copy) {
                asio::error_code ignored;
                socket.send_to(asio::buffer(request), {destination, port}, 0, ignored);
            }
        }
    }

    // One byte more than the limit tells a longer datagram from one that just fits.
    std::array<char, datagram_limit + 1> buffer{};
    asio::ip::udp::endpoint sender;
    std::optional<asio::ip::udp::endpoint> found;
    std::optional<Error> failure;
    // Set once the wait is over: a receive that had already completed then
    // (its datagram arrived before the cancel) must not start another one,
    // which the cancel would never reach.
    bool ending = false;
    std::function<void()> receive = [&] {
        socket.async_receive_from(asio::buffer(buffer), sender, [&](const asio::error_code& received, std::size_t n) {
            if (received == asio::error::operation_aborted || ending) return;
            if (received && !foreign_datagram(received)) {
                failure = Error(os_error_text(received));
                io.stop();
                return;
            }
            if (!received && n <= datagram_limit) {
                found = lan_reply_address(std::string_view(buffer.data(), n), code, sender);
                if (found) {
                    io.stop();
                    return;
                }
            }
            receive();
        });
    };
    receive();
    io.run_for(wait);
    ending = true;
    // A receive still under way is cancelled and waited for (a moment at
    // most), not closed under: under Wine a socket closed under its receive
    // while a reply arrives can lose that receive's completion, and the
    // io_context's end would wait for it for ever.
    socket.cancel(error);
    io.restart();
    io.run_for(std::chrono::seconds(1));
    socket.close(error);
    if (failure) return std::unexpected(*failure);
    return found;
}

}  // namespace qv::viewer
