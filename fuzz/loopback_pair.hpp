#pragma once
// Two connected TCP sockets on the loopback interface, for targets that feed
// their input through a real connection. Made with asynchronous calls only:
// libFuzzer's timer signal ends a blocking connect or accept with "Interrupted
// system call", while the context's wait simply goes on.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "check.hpp"

namespace qv::fuzz {

struct LoopbackPair {
    asio::ip::tcp::socket ours;
    asio::ip::tcp::socket peer;
};

// Runs `io` until the connection is made; `io` is ready to run again after.
inline LoopbackPair loopback_pair(asio::io_context& io) {
    using asio::ip::tcp;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    LoopbackPair pair{tcp::socket(io), tcp::socket(io)};
    asio::error_code accepted = asio::error::would_block;
    asio::error_code connected = asio::error::would_block;
    acceptor.async_accept(pair.peer, [&](const asio::error_code& ec) { accepted = ec; });
    pair.ours.async_connect(acceptor.local_endpoint(), [&](const asio::error_code& ec) { connected = ec; });
    io.run();
    io.restart();
    check(!accepted && !connected, "loopback connection made");
    return pair;
}

}  // namespace qv::fuzz
