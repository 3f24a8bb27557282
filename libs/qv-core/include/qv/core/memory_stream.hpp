#pragma once
// Two connected in-memory byte streams: what one end writes, the other reads.
// Tests drive record readers and exchanges through them, choosing how the
// bytes are cut into reads so that every split a network could produce can be
// tried. The ends may be used from different threads and executors.
#include <cstddef>
#include <memory>

#include "qv/core/byte_stream.hpp"

namespace qv {

namespace memory_stream_detail {
struct Direction;
}

class MemoryStream final : public ByteStream {
public:
    MemoryStream(std::shared_ptr<memory_stream_detail::Direction> incoming,
                 std::shared_ptr<memory_stream_detail::Direction> outgoing);
    // Ending an end without `finish` is an abrupt close: the peer's reads fail
    // once the bytes already written are consumed, and its writes fail.
    ~MemoryStream() override;
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    // Waits (without blocking the thread) until data or the peer's finish
    // arrives. A read never spans two of the peer's writes, and returns at
    // most `max_read_chunk` bytes when that is set. Cancellation through the
    // awaiting operation's cancellation slot ends the wait with an error and
    // consumes nothing.
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
    asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override;
    asio::awaitable<Result<void>> finish() override;

    // Upper bound of bytes one read returns on this end; 0 means no bound.
    void set_max_read_chunk(std::size_t bytes);

    // Bytes written to this end by the peer and not read yet.
    std::size_t pending_bytes() const;

private:
    std::shared_ptr<memory_stream_detail::Direction> incoming_;
    std::shared_ptr<memory_stream_detail::Direction> outgoing_;
};

struct MemoryPipeOptions {
    // Upper bound of bytes per read on both ends (1 delivers byte by byte); 0 means no bound.
    std::size_t max_read_chunk = 0;
};

struct MemoryPipe {
    std::unique_ptr<MemoryStream> first;
    std::unique_ptr<MemoryStream> second;
};

MemoryPipe memory_pipe(MemoryPipeOptions options = {});

}  // namespace qv
