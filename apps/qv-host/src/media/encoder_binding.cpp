/*
 * Connects the kernel's two callbacks to the rest of a session. Captured frames go through the
 * shared capture gate, which submits accepted ones to the binding's encoder, and encoded packets
 * are copied into a channel that the video sender awaits. The binding passed as the user pointer
 * must outlive both callbacks.
 */
#include "media/encoder_binding.hpp"

#include <limits>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::host {

// With the largest possible capacity, a refused push means a closed channel and not a full one.
FrameChannel::FrameChannel(asio::any_io_executor executor)
    : channel_(std::move(executor), std::numeric_limits<std::size_t>::max()) {}

bool FrameChannel::push(EncodedFrame frame) { return channel_.try_send(asio::error_code{}, std::move(frame)); }

void FrameChannel::close() { channel_.close(); }

asio::awaitable<std::optional<EncodedFrame>> FrameChannel::next() {
    // as_tuple delivers the closing of the channel as an error value instead of an exception, so
    // next can return nothing.
    auto receiving = channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    auto [error, frame] = co_await std::move(receiving);
    if (error) co_return std::nullopt;
    co_return std::move(frame);
}

void on_encoded_packet(const std::uint8_t* data, std::size_t length, std::int32_t is_key, std::int64_t, void* user) {
    if (data == nullptr || length == 0 || user == nullptr) return;
    auto& binding = *static_cast<EncoderBinding*>(user);
    // A closed channel frees the copy with the refused frame.
    (void)binding.frames.push(EncodedFrame{std::vector<std::uint8_t>(data, data + length), is_key != 0});
}

namespace {

// The gate's kernel calls on the binding's kernel, for a frame of one size.
class BindingKernel final : public GateKernel {
public:
    // Keeps a reference to the frame, so the object must not outlive the callback that made it.
    BindingKernel(MediaKernel* kernel, const FrameInfo& frame) : kernel_(kernel), frame_(frame) {}

    void request_keyframe() override { (void)encoder_request_keyframe(kernel_); }
    void request_frame() override { (void)capture_request_frame(kernel_); }
    int submit(const std::uint8_t* bgra, std::int32_t stride, std::uint64_t timestamp_us) override {
        return encoder_submit(kernel_, bgra, stride, static_cast<std::int32_t>(frame_.width),
                              static_cast<std::int32_t>(frame_.height), timestamp_us, 0);
    }

private:
    MediaKernel* kernel_;
    const FrameInfo& frame_;
};

}  // namespace

void on_captured_frame(const FrameInfo* frame, void* user) {
    if (frame == nullptr || user == nullptr) return;
    auto& binding = *static_cast<EncoderBinding*>(user);
    // Built anew for each frame, because submit takes the encoder's picture size from it.
    BindingKernel kernel(binding.kernel.get(), *frame);
    capture_gate().on_frame(*frame, gate_clock_us(), plan_state(), kernel, binding.counters);
}

}  // namespace qv::host
