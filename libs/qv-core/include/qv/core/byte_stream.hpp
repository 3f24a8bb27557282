#pragma once
// The ordered, reliable byte stream that QUIC streams, the TCP bridge and the
// in-memory test pipes all provide. Readers of framed records work on this.
#include <cstddef>
#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>

#include "qv/core/error.hpp"

namespace qv {

class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Reads at least one byte into `buffer` (which must not be empty), or
    // returns 0 once the peer has finished its side and all data is consumed.
    virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;

    // Writes every byte of `data`, or fails.
    virtual asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) = 0;

    // Ends this side's sending direction; the peer's reads then return 0.
    virtual asio::awaitable<Result<void>> finish() = 0;
};

}  // namespace qv
