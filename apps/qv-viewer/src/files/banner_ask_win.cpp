/*
 * Queues a question for the picture window and posts the message that brings it up, or returns
 * false when that window is not alive.
 */
#include <fmt/format.h>

#include "files/banner_trace.hpp"
#include "files/incoming_streams.hpp"
#include "video/decode_path.hpp"
#include "window/window_ops.hpp"

namespace qv::viewer {

bool ask_through_banner(BannerRequest request) {
    void* window = viewer_hwnd.load();
    if (!window_alive(window)) return false;
    // Read before the request is moved away, for the trace line.
    const std::uint32_t count = request.count;
    const std::uint64_t total = request.total_bytes;
    banner_queue().push(std::move(request), [&](std::size_t length) {
        if (banner_trace_enabled()) {
            print_banner_trace(fmt::format("[banner] t={} 请求入队：{} 个 / {} 字节（队列 {}）", banner_clock_ms(),
                                           count, total, length));
        }
    });
    // Posted after the push, so the question is already queued when the window thread handles the
    // message.
    post_window_message(window, wm_show_banner);
    return true;
}

}  // namespace qv::viewer
