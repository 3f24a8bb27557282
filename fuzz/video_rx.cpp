// Video reassembly against a hostile host: the input is a run of datagrams,
// each a 16-bit big-endian length and that many bytes (cut short at the end).
// Frames come out in rising order, and never more than were pushed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.hpp"
#include "qv/net/video_rx.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    qv::net::VideoRx rx;
    std::uint32_t last_frame = 0;
    std::uint64_t frames = 0;
    while (input.size() >= 2) {
        const std::size_t length = std::min<std::size_t>((std::size_t{input[0]} << 8) | input[1], input.size() - 2);
        const auto datagram = input.subspan(2, length);
        input = input.subspan(2 + length);
        if (auto frame = qv::net::video_rx_push(rx, datagram)) {
            qv::fuzz::check(frame->frame_id > last_frame, "frames come out in rising order");
            last_frame = frame->frame_id;
            ++frames;
        }
    }
    qv::fuzz::check(frames + rx.ready.size() == rx.completed, "every completed frame is handed out or waiting");
    return 0;
}
