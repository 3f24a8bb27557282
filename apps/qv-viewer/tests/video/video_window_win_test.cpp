// What the video road does to a real picture window under Wine: the aspect
// message on the window's queue, the trace title, and a closed window seen
// as closed.
#include <windows.h>

#include <gtest/gtest.h>

#include "qv/core/win/unique_handle.hpp"
#include "video/decode_path.hpp"
#include "window/window_ops.hpp"

namespace qv::viewer {
namespace {

int aspect_messages(HWND window) {
    int count = 0;
    MSG message;
    while (PeekMessageW(&message, window, wm_video_aspect, wm_video_aspect, PM_REMOVE) != FALSE) ++count;
    return count;
}

TEST(VideoWindow, AspectChangesReachTheWindowAndTheTitleAndClosingAreSeen) {
    qv::win::unique_window owned(CreateWindowExW(0, L"STATIC", L"Quillvane", WS_OVERLAPPEDWINDOW, 0, 0, 320, 200,
                                                 nullptr, nullptr, GetModuleHandleW(nullptr), nullptr));
    ASSERT_TRUE(owned);
    const HWND window = owned.get();
    video_size_packed.store(0);
    FrameSink sink;

    // No published window: the size is kept, nothing is posted.
    on_decoded_frame(nullptr, 1920, 1080, 1920 * 4, 0, 0, &sink);
    EXPECT_EQ(video_size_packed.load(), std::uint64_t{1920} << 32 | 1080);
    EXPECT_EQ(aspect_messages(window), 0);

    viewer_hwnd.store(window);
    video_size_packed.store(0);
    struct Step {
        std::uint32_t width, height;
        int posted;
    };
    for (const Step step : {Step{1920, 1080, 1}, Step{1280, 720, 0}, Step{1280, 1024, 1}, Step{0, 0, 0}}) {
        on_decoded_frame(nullptr, step.width, step.height, step.width * 4, 0, 0, &sink);
        EXPECT_EQ(aspect_messages(window), step.posted) << step.width << "x" << step.height;
    }

    // A reconnection's new window has not been fitted yet: its session's
    // first picture reports the aspect even when it is the one before.
    FrameSink next_session;
    on_decoded_frame(nullptr, 1280, 1024, 1280 * 4, 0, 0, &next_session);
    EXPECT_EQ(aspect_messages(window), 1);
    on_decoded_frame(nullptr, 1280, 1024, 1280 * 4, 0, 0, &next_session);
    EXPECT_EQ(aspect_messages(window), 0);
    viewer_hwnd.store(nullptr);

    set_window_title(window, "Quillvane — 1280x1024 · 3000kbps");
    wchar_t title[128] = {};
    GetWindowTextW(window, title, 128);
    EXPECT_STREQ(title, L"Quillvane \x2014 1280x1024 \x00b7 3000kbps");

    EXPECT_TRUE(window_alive(window));
    owned.reset();
    EXPECT_FALSE(window_alive(window));
}

}  // namespace
}  // namespace qv::viewer
