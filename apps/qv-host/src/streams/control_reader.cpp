#include "streams/control_reader.hpp"

namespace qv::host {

asio::awaitable<void> control_reader_task(net::Connection connection, kernel::KernelHandle kernel,
                                          std::shared_ptr<net::KeyframeRequestLimiter> limiter, HostOutput output) {
    const auto request_keyframe = [&kernel] { (void)encoder_request_keyframe(kernel.get()); };
    for (;;) {
        auto accepting = connection.accept_uni();
        auto accepted = co_await std::move(accepting);
        if (!accepted) co_return;
        net::QuicStream stream = std::move(*accepted);
        // A whole message to the stream's end, within a short limit: a stream
        // that never ends must not hold up the messages behind it for long.
        auto reading = read_control_stream(stream, control_read_limit);
        const auto bytes = co_await std::move(reading);
        if (!bytes || bytes->empty()) continue;
        apply_control_message(parse_control_message(*bytes), *limiter, plan_state(), output, request_keyframe,
                              net::KeyframeRequestLimiter::Clock::now());
    }
}

}  // namespace qv::host
