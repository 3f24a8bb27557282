#pragma once
// What a sender of unreliable datagrams needs of a connection. The QUIC
// connection implements it; tests use an in-memory one.
#include <cstddef>
#include <optional>

#include "qv/core/bytes.hpp"
#include "qv/core/error.hpp"

namespace qv::net {

// Why a connection did not take a datagram.
enum class DatagramRefusal { TooLarge, UnsupportedByPeer, DisabledLocally, ConnectionLost };

// The connection side of datagram sending.
class DatagramSink {
public:
    virtual ~DatagramSink() = default;
    // The largest datagram the connection can send now; nothing when it
    // cannot send datagrams at all.
    virtual std::optional<std::size_t> max_datagram_size() const = 0;
    // Never blocks: the datagram is queued or refused at once.
    virtual Result<void, DatagramRefusal> send_datagram(Bytes datagram) = 0;
};

}  // namespace qv::net
