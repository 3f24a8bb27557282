#pragma once
// The session task that carries encoded frames from the frame channel to the
// viewer as video datagrams with parity, under the current quality plan and
// the bitrate adaptation.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/output.hpp"
#include "media/encoder_binding.hpp"
#include "qv/kernel/bindings.hpp"
#include "qv/net/quic_connection.hpp"
#include "qv/net/video_keyframe.hpp"

namespace qv::host {

struct VideoSenderSetup {
    std::uint32_t screen_width = 0;
    std::uint32_t screen_height = 0;
    std::uint32_t base_kbps = 0;
    std::uint32_t encoder_fps = 0;  // the frame rate the encoder was opened with
};

struct VideoSenderTotals {
    std::uint64_t frames = 0;  // frames that went out whole
    std::uint64_t bytes = 0;   // bytes handed to the datagram sender
};

// Where the frames go: the connection's datagrams and its path statistics.
struct VideoPath {
    net::DatagramSink& sink;
    std::function<net::ConnectionStats()> stats;
};

// The sender's loop on any path; runs until the frame channel closes.
asio::awaitable<VideoSenderTotals> send_video_frames(VideoPath path, kernel::KernelHandle kernel,
                                                     std::shared_ptr<FrameChannel> frames, VideoSenderSetup setup,
                                                     std::shared_ptr<net::KeyframeRequestLimiter> limiter,
                                                     HostOutput output);

// Runs until the frame channel closes. Key frames asked for because a
// datagram was refused go through `limiter`, shared with the control reader.
asio::awaitable<VideoSenderTotals> video_sender_task(net::Connection connection, kernel::KernelHandle kernel,
                                                     std::shared_ptr<FrameChannel> frames, VideoSenderSetup setup,
                                                     std::shared_ptr<net::KeyframeRequestLimiter> limiter,
                                                     HostOutput output);

}  // namespace qv::host
