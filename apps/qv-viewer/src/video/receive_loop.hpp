#pragma once
// The last long step of a viewer session: video datagrams in, frames
// reassembled, gaps answered with key-frame requests (delta frames held back
// until one arrives), frames on to the decoder and the --out file, until the
// window closes, the time limit passes or the connection ends. Then the
// session's statistics lines.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/session_end.hpp"
#include "qv/core/error.hpp"
#include "qv/core/files.hpp"
#include "qv/net/quic_connection.hpp"
#include "qv/net/video_rx.hpp"
#include "video/decode_path.hpp"
#include "video/keyframe_request.hpp"

namespace qv::viewer {

inline constexpr auto stall_threshold = std::chrono::seconds(2);
inline constexpr auto stats_window = std::chrono::seconds(2);
inline constexpr auto keyframe_wait_limit = std::chrono::milliseconds(1200);
inline constexpr auto receive_tick = std::chrono::milliseconds(500);

struct ReceiveLoopState {
    LoopClock::time_point loop_start;
    std::optional<LoopClock::time_point> deadline;
    bool trace = false;
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    std::uint64_t key_frames = 0;
    std::uint64_t skipped_frames = 0;
    std::uint64_t wait_timeouts = 0;
    std::uint64_t keyframe_requests = 0;
    KeyframeLimiter keyframe_limiter;
    std::optional<std::uint32_t> last_id;
    std::optional<LoopClock::time_point> waiting_since;
    std::uint64_t last_replaced = 0;
    LoopClock::time_point last_datagram_at;
    std::optional<LoopClock::time_point> stall_since;
    LoopClock::time_point window_start;
    std::uint64_t window_frames = 0;
    std::uint64_t window_datagrams = 0;
    std::uint64_t window_bytes = 0;
    LoopClock::duration max_gap{};
};

// What the loop needs from the session. `decoder`, `out_file` and `window`
// may be absent (headless, no --out, no window).
struct ReceiveLoopSetup {
    std::uint32_t seconds = 0;  // ViewerOptions.seconds; 0 for no limit
    bool trace = false;         // QV_TRACE_VIDEO is on
    DecodePath* decoder = nullptr;
    WritingFile* out_file = nullptr;
    void* window = nullptr;
    std::shared_ptr<VideoSize> size;
    std::function<void(std::string_view line)> print;  // standard output
    ControlSender send_control;
    // The connection's figures for the trace and the report.
    std::function<std::optional<std::size_t>()> max_datagram_size;
    std::function<double()> rtt_ms;
};

// True when QV_TRACE_VIDEO is on: set to anything but an off-word.
bool trace_video_requested();

class ReceiveLoop {
public:
    ReceiveLoop(ReceiveLoopSetup setup, LoopClock::time_point start);

    // One datagram at `now`: reassembly and, when it completes a frame, the
    // frame's steps. Fails only when the --out file cannot be written.
    Result<void> on_datagram(std::span<const std::uint8_t> datagram, LoopClock::time_point now);
    Result<void> on_frame(net::ReceivedFrame frame, LoopClock::time_point now);
    // The quiet timer fired: notes a stall (trace only).
    void on_tick(LoopClock::time_point now);

    // Reads the connection until the session ends.
    asio::awaitable<Result<SessionEnd>> run(net::Connection connection);

    // The report after the loop, the decoder already closed.
    void print_statistics(LoopClock::time_point now, const std::optional<std::string>& out_path) const;

    const ReceiveLoopState& state() const { return state_; }
    const net::VideoRx& rx() const { return rx_; }

private:
    std::uint64_t millis_since_start(LoopClock::time_point now) const;
    void request(RefreshReason reason, LoopClock::time_point now);
    Result<void> pass_on(const net::ReceivedFrame& frame, LoopClock::time_point now);
    void trace_window(LoopClock::time_point now);
    asio::awaitable<Result<SessionEnd>> run_serialized(net::Connection connection);

    ReceiveLoopSetup setup_;
    ReceiveLoopState state_;
    net::VideoRx rx_;
    bool decoder_failure_reported_ = false;
};

}  // namespace qv::viewer
