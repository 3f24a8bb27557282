/*
 * Sends mouse moves and keys through the kernel into the live Windows desktop, then pumps messages
 * until the cursor or a test window shows the effect. Each test gets its own kernel from the
 * fixture but starts the injector itself, which lets the key test queue events first. The tests
 * move the real cursor and need keyboard focus, so they depend on an interactive desktop.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>

#include "qv/media_kernel.h"
#include "test_window.hpp"

namespace qv::kernel {
namespace {

class InjectorTest : public ::testing::Test {
protected:
    // If creation fails, gtest skips the test body, so the bodies can use the kernel without
    // checking it.
    void SetUp() override { ASSERT_EQ(kernel_create(&kernel_, nullptr, 0), QV_KERNEL_OK); }
    void TearDown() override { kernel_destroy(kernel_); }
    MediaKernel* kernel_ = nullptr;
};

bool cursor_at(int x, int y) {
    POINT p{};
    GetCursorPos(&p);
    return p.x == x && p.y == y;
}

TEST_F(InjectorTest, AbsoluteMovesLandOnTheRequestedPixel) {
    ASSERT_EQ(injector_start(kernel_, 0), QV_KERNEL_OK);
    const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
    const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    // The last pixel inside the desktop: a width of 1920 starting at 0 ends at 1919. The origin
    // can be negative when a monitor lies left of the primary one.
    const int right = left + GetSystemMetrics(SM_CXVIRTUALSCREEN) - 1;
    const int bottom = top + GetSystemMetrics(SM_CYVIRTUALSCREEN) - 1;
    const POINT targets[] = {{left + 100, top + 80}, {left + 333, top + 222}, {left, top}, {right, bottom}};
    for (const POINT& target : targets) {
        ASSERT_EQ(inject_mouse(kernel_, target.x, target.y, 0, 0), QV_KERNEL_OK);
        // Polls instead of checking once, because an accepted event need not have reached the
        // cursor yet.
        EXPECT_TRUE(test::pump_until([&] { return cursor_at(target.x, target.y); }))
            << "cursor did not reach " << target.x << "," << target.y;
    }
}

TEST_F(InjectorTest, KeysReachTheFocusedWindowInOrder) {
    test::TestWindow window(GetSystemMetrics(SM_XVIRTUALSCREEN) + 60, GetSystemMetrics(SM_YVIRTUALSCREEN) + 60, 160,
                            120, {40, 40, 40}, {40, 40, 40});
    window.bring_to_front();
    test::pump_for(std::chrono::milliseconds(200));

    // Queued before the thread starts: they wait and then go in order.
    ASSERT_EQ(inject_key(kernel_, 'Q', 0), QV_KERNEL_OK);
    ASSERT_EQ(inject_key(kernel_, 'Q', QV_KEY_UP), QV_KERNEL_OK);
    // 0x100 | 'W' is 0x157, which must arrive as 0x57, plain 'W'.
    ASSERT_EQ(inject_key(kernel_, 0x100 | 'W', 0), QV_KERNEL_OK);  // only the low 8 bits count
    ASSERT_EQ(inject_key(kernel_, 'W', QV_KEY_UP), QV_KERNEL_OK);
    ASSERT_EQ(injector_start(kernel_, 0), QV_KERNEL_OK);

    ASSERT_TRUE(test::pump_until([&] { return window.keys().size() >= 4; })) << window.keys().size();
    const auto& keys = window.keys();
    EXPECT_EQ(keys[0].message, static_cast<UINT>(WM_KEYDOWN));
    EXPECT_EQ(keys[0].virtual_key, static_cast<WPARAM>('Q'));
    EXPECT_EQ(keys[1].message, static_cast<UINT>(WM_KEYUP));
    EXPECT_EQ(keys[1].virtual_key, static_cast<WPARAM>('Q'));
    EXPECT_EQ(keys[2].message, static_cast<UINT>(WM_KEYDOWN));
    EXPECT_EQ(keys[2].virtual_key, static_cast<WPARAM>('W'));
    EXPECT_EQ(keys[3].message, static_cast<UINT>(WM_KEYUP));
}

}  // namespace
}  // namespace qv::kernel
