#pragma once
// What one session hands the media kernel as the user pointer of both its
// callbacks: the kernel, the sending side of the frame channel that carries
// encoded access units to the video sender, and the capture counters.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "media/capture_gate.hpp"
#include "qv/kernel/bindings.hpp"
#include "qv/media_kernel.h"

namespace qv::host {

// One Annex-B access unit as the encoder emitted it.
struct EncodedFrame {
    std::vector<std::uint8_t> bytes;
    bool key = false;
};

// Unbounded, so the encoder's thread never waits for the network; many
// producers, one consumer. Once closed, nothing more is taken and the
// consumer's next wait ends at once, even with frames still queued: they
// belong to a session that is going away.
class FrameChannel {
public:
    explicit FrameChannel(asio::any_io_executor executor);

    // Never blocks; false once the channel is closed.
    bool push(EncodedFrame frame);
    void close();
    // The next frame; nothing once the channel is closed.
    asio::awaitable<std::optional<EncodedFrame>> next();

private:
    asio::experimental::concurrent_channel<void(asio::error_code, EncodedFrame)> channel_;
};

// The sending side: closing it (or dropping it) closes the channel.
class FrameSender {
public:
    explicit FrameSender(std::shared_ptr<FrameChannel> channel) : channel_(std::move(channel)) {}
    FrameSender(FrameSender&&) = default;
    FrameSender& operator=(FrameSender&&) = delete;
    FrameSender(const FrameSender&) = delete;
    ~FrameSender() { close(); }

    bool push(EncodedFrame frame) const { return channel_ && channel_->push(std::move(frame)); }
    void close() {
        if (channel_) channel_->close();
    }

private:
    std::shared_ptr<FrameChannel> channel_;
};

struct EncoderBinding {
    EncoderBinding(kernel::KernelHandle handle, FrameSender sender)
        : kernel(std::move(handle)), frames(std::move(sender)) {}

    kernel::KernelHandle kernel;
    FrameSender frames;
    GateCounters counters;  // submitted, submit_failed, skipped
};

// The kernel's packet callback: copies the access unit into the frame
// channel of the binding in `user`. Runs on the encoder's thread.
void on_encoded_packet(const std::uint8_t* data, std::size_t length, std::int32_t is_key, std::int64_t pts_us,
                       void* user);

// The kernel's frame callback: the frame goes through the process's capture
// gate, whose accepted frames reach the binding's encoder.
void on_captured_frame(const FrameInfo* frame, void* user);

}  // namespace qv::host
