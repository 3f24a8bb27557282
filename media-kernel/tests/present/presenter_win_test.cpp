#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "qv/core/win/unique_handle.hpp"
#include "qv/media_kernel.h"
#include "test_window.hpp"

namespace qv::kernel {
namespace {

using test::black;
using test::Colour;
using test::grey;
using test::red;
using test::yellow;

constexpr Colour accent{0, 120, 215};

// A picture whose left half is `left` and right half `right`, in BGRA.
std::vector<std::uint8_t> split_picture(int width, int height, Colour left = red, Colour right = yellow) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
            const Colour c = x < width / 2 ? left : right;
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
            p[3] = 255;
        }
    }
    return pixels;
}

class PresenterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(kernel_create(&kernel_, nullptr, 0), QV_KERNEL_OK); }
    void TearDown() override { kernel_destroy(kernel_); }
    MediaKernel* kernel_ = nullptr;
};

TEST_F(PresenterTest, LetterboxedPictureWithBarsAndBorder) {
    // 480 x 300 client (small enough for any test screen); a 192 x 108
    // picture fits as 480 x 270 at y = 15.
    test::TestWindow window(GetSystemMetrics(SM_XVIRTUALSCREEN) + 10, GetSystemMetrics(SM_YVIRTUALSCREEN) + 10, 480,
                            300, grey, grey);
    const RenderTarget target{window.hwnd(), 1280, 720, 0, 2};
    ASSERT_EQ(render_attach(kernel_, &target), QV_KERNEL_OK);
    const HWND hwnd = window.hwnd();
    EXPECT_EQ(test::client_pixel(hwnd, 240, 150), black) << "attach fills the client black";

    const auto picture = split_picture(192, 108);
    ASSERT_EQ(render_present(kernel_, picture.data(), 192 * 4, 0, 192, 108), QV_KERNEL_OK);
    GdiFlush();
    struct Probe {
        int x, y;
        Colour expected;
        const char* what;
    };
    const Probe probes[] = {
        {240, 5, black, "top bar"},         {240, 14, black, "last row of the top bar"},
        {240, 15, accent, "top border"},    {240, 16, accent, "top border, second row"},
        {100, 150, red, "left half"},       {380, 150, yellow, "right half"},
        {0, 150, accent, "left border"},    {479, 150, accent, "right border"},
        {2, 150, red, "inside the border"}, {240, 283, accent, "bottom border"},
        {240, 285, black, "bottom bar"},    {240, 299, black, "last row"},
    };
    for (const Probe& probe : probes)
        EXPECT_EQ(test::client_pixel(hwnd, probe.x, probe.y), probe.expected) << probe.what;

    // Something scribbles over the window; a repaint restores bars and picture from the cache.
    {
        const qv::win::WindowDc dc(hwnd);
        RECT all{0, 0, 480, 300};
        FillRect(dc.get(), &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    }
    ASSERT_EQ(render_repaint(kernel_), QV_KERNEL_OK);
    GdiFlush();
    EXPECT_EQ(test::client_pixel(hwnd, 240, 5), black);
    EXPECT_EQ(test::client_pixel(hwnd, 100, 150), red);
    EXPECT_EQ(test::client_pixel(hwnd, 240, 16), accent);

    EXPECT_EQ(render_set_fast_scaling(kernel_, 1), QV_KERNEL_OK);
    ASSERT_EQ(render_present(kernel_, picture.data(), 192 * 4, 0, 192, 108), QV_KERNEL_OK);
    GdiFlush();
    EXPECT_EQ(test::client_pixel(hwnd, 380, 150), yellow);

    EXPECT_EQ(render_detach(kernel_), QV_KERNEL_OK);
    EXPECT_EQ(render_present(kernel_, picture.data(), 192 * 4, 0, 192, 108), QV_KERNEL_WRONG_STATE);
    EXPECT_EQ(render_repaint(kernel_), QV_KERNEL_WRONG_STATE);
}

TEST_F(PresenterTest, NearFitFillsTheWholeClientWithoutBars) {
    // 194 x 109 leaves one column: the picture takes the whole client area.
    test::TestWindow window(GetSystemMetrics(SM_XVIRTUALSCREEN) + 20, GetSystemMetrics(SM_YVIRTUALSCREEN) + 20, 194,
                            109, grey, grey);
    const RenderTarget target{window.hwnd(), 1280, 720, 0, 0};
    ASSERT_EQ(render_attach(kernel_, &target), QV_KERNEL_OK);
    const auto picture = split_picture(192, 108);
    ASSERT_EQ(render_present(kernel_, picture.data(), 192 * 4, 0, 192, 108), QV_KERNEL_OK);
    GdiFlush();
    EXPECT_EQ(test::client_pixel(window.hwnd(), 0, 54), red) << "no bar and, with border 0, no border";
    EXPECT_EQ(test::client_pixel(window.hwnd(), 193, 54), yellow);
    EXPECT_EQ(test::client_pixel(window.hwnd(), 50, 0), red);
    EXPECT_EQ(test::client_pixel(window.hwnd(), 50, 108), red);
}

TEST_F(PresenterTest, ArgumentChecksInOrder) {
    const auto picture = split_picture(16, 8);
    EXPECT_EQ(render_present(kernel_, picture.data(), 64, 0, 16, 8), QV_KERNEL_WRONG_STATE) << "before attach";
    EXPECT_EQ(render_repaint(kernel_), QV_KERNEL_WRONG_STATE);
    const RenderTarget no_window{nullptr, 1280, 720, 0, 2};
    EXPECT_EQ(render_attach(kernel_, &no_window), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(render_attach(kernel_, nullptr), QV_KERNEL_BAD_ARGUMENT);

    test::TestWindow window(GetSystemMetrics(SM_XVIRTUALSCREEN) + 20, GetSystemMetrics(SM_YVIRTUALSCREEN) + 400, 64, 32,
                            grey, grey);
    const RenderTarget target{window.hwnd(), 1280, 720, 0, 2};
    ASSERT_EQ(render_attach(kernel_, &target), QV_KERNEL_OK);
    EXPECT_EQ(render_repaint(kernel_), QV_KERNEL_OK) << "a repaint before any picture draws nothing";
    EXPECT_EQ(test::client_pixel(window.hwnd(), 32, 16), black);
    EXPECT_EQ(render_present(kernel_, picture.data(), 64, 1, 16, 8), QV_KERNEL_UNSUPPORTED);
    EXPECT_EQ(render_present(kernel_, nullptr, 64, 0, 16, 8), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(render_present(kernel_, picture.data(), 64, 0, 0, 8), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(render_present(kernel_, picture.data(), 64, 0, 16, 0), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(render_present(kernel_, picture.data(), 68, 0, 16, 8), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(render_present(kernel_, picture.data(), 64, 0, 16, 8), QV_KERNEL_OK);
}

// The viewer's window lives on its own thread, mostly asleep in GetMessage,
// while pictures are presented from the decoder's thread: each picture must
// reach the screen, not only the window's own surface.
TEST_F(PresenterTest, PicturesPresentedFromAnotherThreadReachTheScreen) {
    const int left = GetSystemMetrics(SM_XVIRTUALSCREEN) + 40;
    const int top = GetSystemMetrics(SM_YVIRTUALSCREEN) + 40;
    std::promise<HWND> made;
    DWORD window_thread = 0;
    std::thread owner([&] {
        window_thread = GetCurrentThreadId();
        test::TestWindow window(left, top, 320, 180, grey, grey);
        window.bring_to_front();
        made.set_value(window.hwnd());
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    });
    const HWND hwnd = made.get_future().get();
    const RenderTarget target{hwnd, 1280, 720, 0, 0};
    ASSERT_EQ(render_attach(kernel_, &target), QV_KERNEL_OK);

    const Colour colours[] = {red, {40, 200, 60}, {200, 40, 200}, {40, 200, 200}, yellow, {220, 220, 40}};
    for (const Colour colour : colours) {
        const auto picture = split_picture(160, 90, colour, colour);
        ASSERT_EQ(render_present(kernel_, picture.data(), 160 * 4, 0, 160, 90), QV_KERNEL_OK);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        Colour shown = test::screen_pixel(left + 160, top + 90);
        while (shown != colour && std::chrono::steady_clock::now() < until) {
            Sleep(20);
            shown = test::screen_pixel(left + 160, top + 90);
        }
        EXPECT_EQ(shown, colour) << "on screen: " << int{shown.r} << "," << int{shown.g} << "," << int{shown.b};
        Sleep(100);  // the next picture soon after, as a video's frames come
    }
    EXPECT_EQ(render_detach(kernel_), QV_KERNEL_OK);
    PostThreadMessageW(window_thread, WM_QUIT, 0, 0);
    owner.join();
}

}  // namespace
}  // namespace qv::kernel
