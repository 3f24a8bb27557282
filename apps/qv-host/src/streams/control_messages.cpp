/*
 * Turns the bytes of one viewer control stream into a typed message and carries it out.
 * read_control_stream collects the bytes under a time limit, parse_control_message picks one
 * variant alternative, and apply_control_message either asks for a key frame through the limiter
 * or stores a setting in the PlanState it is given. A malformed message becomes monostate, and
 * applying that does nothing.
 */
#include "streams/control_messages.hpp"

#include <array>
#include <cstring>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qv/core/log.hpp"

namespace qv::host {

namespace {

// An entry's position is the plan number a "QVQ1" message carries, so reordering the table changes
// what a viewer's choice selects. The parser's upper bound of 3 belongs to these four entries and
// has to change with them.
constexpr std::array<QualityPlan, 4> plans = {{
    {"1080P 高清", 100, 18},
    {"720P 标清", 50, 30},
    {"1080P 标清", 60, 18},
    {"1080P 高帧率", 100, 35},
}};

bool has_tag(std::span<const std::uint8_t> bytes, const char (&tag)[5]) {
    return bytes.size() >= 4 && std::memcmp(bytes.data(), tag, 4) == 0;
}

}  // namespace

const QualityPlan& quality_plan_at(std::uint32_t index) { return plans[index < plans.size() ? index : 0]; }

std::string_view plan_priority_name(std::uint32_t priority) { return priority == 1 ? "流畅优先" : "文字优先"; }

std::string_view refresh_reason_name(std::uint8_t reason) {
    switch (reason) {
    case 2: return "重组失败";
    case 3: return "解码顶帧";
    default: return "帧号断档";
    }
}

std::string_view clip_file_mode_name(ClipFileMode mode) { return mode == ClipFileMode::Ask ? "Ask" : "Auto"; }

PlanState& plan_state() {
    static PlanState state;
    return state;
}

ControlMessage parse_control_message(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > control_message_cap) bytes = bytes.first(control_message_cap);
    if (has_tag(bytes, "QVRF")) return KeyframeRequest{bytes.size() > 4 ? bytes[4] : std::uint8_t{1}};
    // Only the key-frame request may come as a bare tag, with reason 1 filled in; the messages
    // below read bytes[4] and so need at least five bytes.
    if (bytes.size() <= 4) return std::monostate{};
    if (has_tag(bytes, "QVCA")) return ClipModeChoice{bytes[4] == 1 ? ClipFileMode::Ask : ClipFileMode::Auto};
    if (has_tag(bytes, "QVQ1")) {
        if (bytes[4] > 3) return std::monostate{};
        // The priority is optional, while a plan above 3 drops the whole message. After the tag,
        // bytes 2 and 1 give plan 2 with priority 1; bytes 2 and 7, or 2 alone, give plan 2 with
        // priority 0.
        const std::uint8_t priority = bytes.size() >= 6 && bytes[5] <= 1 ? bytes[5] : 0;
        return PlanChoice{bytes[4], priority};
    }
    return std::monostate{};
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_control_stream(ByteStream& stream,
                                                                              std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto read_all = [&stream]() -> asio::awaitable<std::optional<std::vector<std::uint8_t>>> {
        std::vector<std::uint8_t> kept;
        std::array<std::uint8_t, 256> buffer{};
        for (;;) {
            auto got = co_await stream.read_some(buffer);
            if (!got) co_return std::nullopt;
            if (*got == 0) co_return kept;
            // With 5 bytes kept and 10 arriving, room is 3 and only 3 are added. Once 8 are kept,
            // room is 0 and the loop reads on without storing until the stream ends.
            const std::size_t room = control_message_cap - std::min(kept.size(), control_message_cap);
            kept.insert(kept.end(), buffer.begin(), buffer.begin() + std::min(*got, room));
        }
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto reading = read_all();
    auto timing = timer.async_wait(asio::use_awaitable);
    // Whichever side finishes first cancels the other. A failed read also counts as finishing,
    // with an empty optional at index 0, so the caller sees failure and timeout alike.
    auto first = co_await (std::move(reading) || std::move(timing));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    co_return std::nullopt;
}

void apply_control_message(const ControlMessage& message, net::KeyframeRequestLimiter& limiter, PlanState& state,
                           const HostOutput& output, const std::function<void()>& request_keyframe,
                           net::KeyframeRequestLimiter::Clock::time_point now) {
    if (const auto* keyframe = std::get_if<KeyframeRequest>(&message)) {
        const auto decision = limiter.request(now);
        // A refused request ends here, before anything is logged, printed or asked of the encoder.
        if (!decision.honoured) return;
        const std::string_view reason = refresh_reason_name(keyframe->reason);
        log::info("qv_host", "收到关键帧请求，重建 IDR reason={} streak={} interval_ms={}", reason, decision.streak,
                  decision.interval.count());
        output.print(fmt::format("收到关键帧请求（{}），已催 IDR（连续第 {} 次，最小间隔 {}ms）", reason,
                                 decision.streak, decision.interval.count()));
        request_keyframe();
    } else if (const auto* clip = std::get_if<ClipModeChoice>(&message)) {
        state.clip_file_mode.store(clip->mode);
        log::info("qv_host", "控制端剪贴板文件偏好 mode={}", clip_file_mode_name(clip->mode));
        output.print(
            fmt::format("剪贴板文件模式：{}", clip->mode == ClipFileMode::Ask ? "传输前先询问控制端" : "自动接收"));
    } else if (const auto* plan = std::get_if<PlanChoice>(&message)) {
        state.quality_plan.store(plan->plan);
        state.plan_priority.store(plan->priority);
        const QualityPlan& chosen = quality_plan_at(plan->plan);
        const std::string_view priority = plan_priority_name(plan->priority);
        log::info("qv_host", "控制端切换画面计划 quality={} fps={} pct={}", chosen.name, priority, chosen.percent);
        output.print(fmt::format("画面计划切换：{} / {}（码率上限 {}%）", chosen.name, priority, chosen.percent));
    }
}

}  // namespace qv::host
