#include "video/keyframe_request.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace qv::viewer {

ControlMessage refresh_message(RefreshReason reason) { return {'Q', 'V', 'R', 'F', static_cast<std::uint8_t>(reason)}; }

void request_keyframe(const ControlSender& send, RefreshReason reason, KeyframeLimiter& limiter,
                      std::uint64_t& requests, LoopClock::time_point now) {
    const bool replaced = reason == RefreshReason::DecoderReplaced;
    auto& entry = replaced ? limiter.replaced : limiter.general;
    const auto interval = replaced ? replaced_keyframe_interval : keyframe_interval;
    if (entry && now - *entry < interval) return;
    entry = now;
    requests += 1;
    send(refresh_message(reason));
}

asio::awaitable<void> keyframe_request_task(net::Connection connection, ControlMessage message) {
    auto opening = connection.open_uni();
    auto stream = co_await std::move(opening);
    if (!stream) co_return;
    auto writing = stream->write_all(message);
    auto written = co_await std::move(writing);
    if (!written) co_return;
    auto finishing = stream->finish();
    co_await std::move(finishing);
}

ControlSender connection_control_sender(asio::any_io_executor executor, net::Connection connection) {
    return [executor = std::move(executor), connection = std::move(connection)](const ControlMessage& message) {
        asio::co_spawn(executor, keyframe_request_task(connection, message), asio::detached);
    };
}

}  // namespace qv::viewer
