#pragma once
// Reading a file that is being sent: exactly the size that was offered for
// it, no more and no less. A file that changed size since its offer fails
// the stream instead of shifting bytes between what the receiver expects
// and what it gets.
#include <atomic>
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "qv/core/byte_stream.hpp"
#include "qv/core/error.hpp"

namespace qv::host {

// A quarter MiB per read and stream write: each write is a hop onto the
// connection's strand, and with 64 KiB blocks those hops cost the sender a
// sizeable share of a loopback link's throughput. Still one block in hand at
// a time, so flow control paces the reading as before.
inline constexpr std::size_t file_block_size = 262'144;

struct FileSendFailure {
    Error error;
    // The file is no longer the offered size: the stream must be reset, not
    // finished, so the receiver discards what it got.
    bool size_changed = false;
};

// Writes the first `offered` bytes of the file at `path` to `stream` in
// blocks of at most `file_block_size`, then makes sure the file ends there. `sent`
// grows by every block written (it may be read on other threads).
// `write_failure` is the caller's text for a failed stream write.
asio::awaitable<Result<void, FileSendFailure>> send_file_data(ByteStream& stream, const std::string& path,
                                                              std::uint64_t offered, std::string write_failure,
                                                              std::atomic<std::uint64_t>& sent);

}  // namespace qv::host
