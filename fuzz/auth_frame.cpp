// Auth frames on a stream, cut into reads of every size: each message read
// is sent again as a frame and must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.hpp"
#include "peer_stream.hpp"
#include "qv/auth/frame.hpp"

namespace {

asio::awaitable<void> read_all_frames(qv::ByteStream& stream) {
    for (;;) {
        auto msg = co_await qv::auth::recv_msg(stream);
        if (!msg) co_return;
        auto echo = qv::memory_pipe();
        auto sent = co_await qv::auth::send_msg(*echo.first, *msg);
        qv::fuzz::check(sent.has_value(), "a message read fits a frame");
        auto back = co_await qv::auth::recv_msg(*echo.second);
        qv::fuzz::check(back.has_value() && *back == *msg, "a sent frame reads as the same message");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto stream = qv::fuzz::peer_stream(std::span(data, size));
    qv::testing::run_task(read_all_frames(stream.ours()));
    return 0;
}
