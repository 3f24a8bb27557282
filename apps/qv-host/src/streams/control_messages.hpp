#pragma once
// The viewer's control messages on unidirectional streams: key-frame
// requests ("QVRF"), its clipboard-file preference ("QVCA") and its quality
// plan with a priority ("QVQ1"); the quality-plan table; and the host's
// shared values these messages set.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "base/output.hpp"
#include "qv/core/byte_stream.hpp"
#include "qv/net/video_keyframe.hpp"

namespace qv::host {

struct QualityPlan {
    std::string_view name;
    std::uint32_t percent;  // shown to the user only
    std::uint32_t fps;
};

// Index 4 or more reads as 0.
const QualityPlan& quality_plan_at(std::uint32_t index);
// 0 "文字优先", 1 "流畅优先"; other values read as 0.
std::string_view plan_priority_name(std::uint32_t priority);
// 1 "帧号断档", 2 "重组失败", 3 "解码顶帧"; others read as 1.
std::string_view refresh_reason_name(std::uint8_t reason);

enum class ClipFileMode : std::uint8_t { Auto = 0, Ask = 1 };
std::string_view clip_file_mode_name(ClipFileMode mode);

// Process-wide values, kept across sessions (the clipboard-file mode is set
// back to Auto by every session start).
struct PlanState {
    std::atomic<std::uint8_t> quality_plan{2};
    std::atomic<std::uint8_t> plan_priority{1};
    std::atomic<ClipFileMode> clip_file_mode{ClipFileMode::Auto};
};
PlanState& plan_state();

struct KeyframeRequest {
    std::uint8_t reason = 1;
};
struct ClipModeChoice {
    ClipFileMode mode = ClipFileMode::Auto;
};
struct PlanChoice {
    std::uint8_t plan = 0;
    std::uint8_t priority = 0;
};
using ControlMessage = std::variant<std::monostate, KeyframeRequest, ClipModeChoice, PlanChoice>;

// One stream's bytes (at most the first 8 count); monostate for anything malformed.
ControlMessage parse_control_message(std::span<const std::uint8_t> bytes);

// The longest message and how long one stream may take to deliver it.
inline constexpr std::size_t control_message_cap = 8;
inline constexpr std::chrono::milliseconds control_read_limit{2000};

// Reads a control stream to its end, keeping at most the first 8 bytes;
// nothing when it fails or does not end within the time limit.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_control_stream(ByteStream& stream,
                                                                              std::chrono::milliseconds limit);

// Carries out one message: the rate-limited key-frame request (through
// `request_keyframe`), or the stored clipboard-file mode or plan, each with
// its log event and printed line.
void apply_control_message(const ControlMessage& message, net::KeyframeRequestLimiter& limiter, PlanState& state,
                           const HostOutput& output, const std::function<void()>& request_keyframe,
                           net::KeyframeRequestLimiter::Clock::time_point now);

}  // namespace qv::host
