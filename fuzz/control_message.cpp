// The viewer's control streams ("QVRF", "QVCA", "QVQ1") as the host reads and
// carries them out: whatever arrives, at most 8 bytes are kept, and the plan
// and priority stored are ones the tables know.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.hpp"
#include "peer_stream.hpp"
#include "streams/control_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto stream = qv::fuzz::peer_stream(std::span(data, size));
    const auto bytes =
        qv::testing::run_task(qv::host::read_control_stream(stream.ours(), std::chrono::milliseconds(1000)));
    if (!bytes) return 0;
    qv::fuzz::check(bytes->size() <= qv::host::control_message_cap, "a control message is at most 8 bytes");
    qv::host::PlanState state;
    qv::net::KeyframeRequestLimiter limiter;
    int keyframes = 0;
    const qv::host::HostOutput output{[](std::string_view) {}, [](std::string_view) {}};
    const auto message = qv::host::parse_control_message(*bytes);
    qv::host::apply_control_message(
        message, limiter, state, output, [&keyframes] { ++keyframes; }, qv::net::KeyframeRequestLimiter::Clock::now());
    qv::fuzz::check(state.quality_plan.load() <= 3, "only plans of the table are stored");
    qv::fuzz::check(state.plan_priority.load() <= 1, "only known priorities are stored");
    qv::fuzz::check(keyframes <= 1, "one message asks for at most one key frame");
    return 0;
}
