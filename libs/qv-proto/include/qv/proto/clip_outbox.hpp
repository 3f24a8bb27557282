#pragma once
// Local clipboard texts on their way to the peer, on either side. The
// clipboard watcher queues them on its own thread; the channel's sender
// writes them to the clipboard stream as frames, in the order copied.
#include <deque>
#include <mutex>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "qv/core/byte_stream.hpp"

namespace qv::proto {

class ClipOutbox {
public:
    explicit ClipOutbox(const asio::any_io_executor& executor);

    // On the watcher thread: queues `text` and wakes the sender. Nothing is
    // queued once the outbox has ended.
    void send(std::string text);
    // The channel is over: what waits is dropped and later texts are too.
    void end();

    // The sender: writes every queued text as one clip-text frame each (a
    // text over the frame's limit is skipped), until a write fails or the
    // wait is cancelled.
    asio::awaitable<void> send_texts(ByteStream& stream);

private:
    std::deque<std::string> take_all();

    std::mutex mutex_;
    std::deque<std::string> outgoing_;
    bool ended_ = false;
    // One pending signal is enough: the sender drains all of `outgoing_`.
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> wake_;
};

}  // namespace qv::proto
