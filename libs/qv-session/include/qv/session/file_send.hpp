#pragma once
// Sending a file's bytes, shared by every file sender of both programs:
// exactly the size that was offered for it, no more and no less. A file that
// changed size since its offer fails the stream instead of shifting bytes
// between what the receiver expects and what it gets.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "qv/core/byte_stream.hpp"
#include "qv/core/bytes.hpp"
#include "qv/core/error.hpp"
#include "qv/proto/receipt.hpp"

namespace qv::session {

// A quarter MiB per read and stream write: each write is a hop onto the
// connection's strand, and with 64 KiB blocks those hops cost the sender a
// sizeable share of a loopback link's throughput. Still one block in hand at
// a time, so flow control paces the reading.
inline constexpr std::size_t file_block_size = 262'144;

struct FileSendFailure {
    enum class Kind : std::uint8_t {
        unreadable,    // "打开 {} 失败" / "读取 {} 失败" with the system's error
        size_changed,  // the file is no longer the offered size
        not_written,   // the stream took no more (the caller's text)
    };
    Error error;
    Kind kind = Kind::unreadable;
};

// Writes the first `offered` bytes of the file at `path` to `stream` in
// blocks of at most `file_block_size`, then makes sure the file ends there.
// `on_sent` hears of every block written; `write_failure` is the caller's
// text for a failed stream write. Both are kept by value: the coroutine
// outlives the call's temporaries.
asio::awaitable<Result<void, FileSendFailure>> send_file_data(ByteStream& stream, const std::string& path,
                                                              std::uint64_t offered, std::string write_failure,
                                                              std::function<void(std::size_t)> on_sent);

// The end of a sender's stream: finishes its sending side (the error is
// `finish_failure` with the cause when that fails), tells `on_finished`, and
// waits up to `limit` for the receiver's reply. `buffer` holds what was read
// past an earlier reply on the same stream.
asio::awaitable<Result<proto::TimedReply>> finish_and_wait_reply(ByteStream& stream, Bytes& buffer,
                                                                 std::chrono::steady_clock::duration limit,
                                                                 std::string finish_failure,
                                                                 std::function<void()> on_finished = {});

// Gives a stream up loudly (a reset with `code`) unless the sender marked it
// done: a receiver then never takes what arrived for a whole file or batch.
template <class Stream>
class ResetUnlessDone {
public:
    ResetUnlessDone(Stream& stream, std::uint64_t code) : stream_(stream), code_(code) {}
    ResetUnlessDone(const ResetUnlessDone&) = delete;
    ResetUnlessDone& operator=(const ResetUnlessDone&) = delete;
    ~ResetUnlessDone() {
        if (!done_) stream_.reset(code_);
    }

    void done() { done_ = true; }

private:
    Stream& stream_;
    std::uint64_t code_;
    bool done_ = false;
};

}  // namespace qv::session
