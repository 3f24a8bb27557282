#pragma once
// The host's receiving of files from the viewer: one file on a "QVFL" stream
// or a batch of copied files on a "QVCP" stream. Files land in the receive
// folder under a reserved ".part" name and take their final name only when
// complete; every stream is answered with one receipt (a batch that never
// sent its header excepted).
#include <asio/awaitable.hpp>

#include "base/output.hpp"
#include "qv/core/byte_stream.hpp"
#include "streams/stream_dispatch.hpp"
#include "transfer/file_desk.hpp"

namespace qv::host {

inline constexpr std::size_t offer_read_size = 4096;
inline constexpr std::size_t file_read_size = 262'144;

// Both return true when everything arrived and was saved. Reads, the receipt
// and the finish of the host's half all go through `stream`.
asio::awaitable<bool> receive_file_stream(ByteStream& stream, FileDesk desk, HostOutput output);
asio::awaitable<bool> receive_clip_batch(ByteStream& stream, FileDesk desk, HostOutput output);

// The routes' form: a stream that failed is also stopped, so a sender still
// writing learns at once that nothing more is read.
asio::awaitable<void> receive_file_channel(ChannelStream channel, FileDesk desk, HostOutput output);
asio::awaitable<void> receive_clip_batch_channel(ChannelStream channel, FileDesk desk, HostOutput output);

// The running total of a batch after one more offered file; an error text
// when it passes 4 GiB (exactly 4 GiB fits). Saturates instead of wrapping.
Result<std::uint64_t, std::string> add_to_batch_total(std::uint64_t total, std::uint64_t size);

}  // namespace qv::host
