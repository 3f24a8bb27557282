/*
 * Drives the kernel's C entry points, and the C++ wrappers over them, against the live Windows
 * desktop. The tests share no state: those that need a kernel create their own, pass it to the
 * calls under test and then release it. Expected screen sizes and cursor positions come from
 * Windows itself, so the run needs an interactive desktop, and the destroy test really moves the
 * mouse.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "qv/kernel/bindings.hpp"
#include "qv/media_kernel.h"
#include "test_window.hpp"

namespace qv::kernel {
namespace {

// The 'x' fill leaves no stray NUL, so the string compare passes when the call writes its own
// terminator.
TEST(KernelCreate, NullOutputGivesReasonInTheBuffer) {
    char buffer[512];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(kernel_create(nullptr, buffer, sizeof buffer), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_STREQ(buffer, "out 为空");
    // Four bytes hold "out" and the NUL. The longer text from the first call is still in the
    // buffer, so a match shows that this call rewrote it.
    EXPECT_EQ(kernel_create(nullptr, buffer, 4), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_STREQ(buffer, "out");
    EXPECT_EQ(kernel_create(nullptr, nullptr, 0), QV_KERNEL_BAD_ARGUMENT);
}

TEST(KernelCreate, CapabilitiesAndScreen) {
    MediaKernel* kernel = nullptr;
    char buffer[512] = "untouched";
    ASSERT_EQ(kernel_create(&kernel, buffer, sizeof buffer), QV_KERNEL_OK);
    ASSERT_NE(kernel, nullptr);
    // Success leaves the buffer as it was, so callers must go by the return code and not by the
    // text.
    EXPECT_STREQ(buffer, "untouched");

    KernelCaps caps{};
    ASSERT_EQ(kernel_get_caps(kernel, &caps), QV_KERNEL_OK);
    EXPECT_TRUE(caps.flags & QV_CAPS_ALWAYS);
    // 63 covers the low six bits; a new capability at bit 6 fails here until the mask grows.
    EXPECT_EQ(caps.flags & ~63u, 0u);
    // Width and height are checked apart because they vary independently: 3840 wide with 4320 high
    // is a valid pair.
    EXPECT_TRUE((caps.max_width == 3840 || caps.max_width == 7680) &&
                (caps.max_height == 2160 || caps.max_height == 4320));
    EXPECT_EQ(caps.max_fps, 144u);
    EXPECT_EQ(kernel_get_caps(kernel, nullptr), QV_KERNEL_BAD_ARGUMENT);

    std::int32_t count = 0, width = 0, height = 0;
    ASSERT_EQ(kernel_get_screen(kernel, &count, &width, &height), QV_KERNEL_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(width, GetSystemMetrics(SM_CXVIRTUALSCREEN));
    EXPECT_EQ(height, GetSystemMetrics(SM_CYVIRTUALSCREEN));
    // Each output is optional here, unlike in kernel_get_caps, which refuses a null one.
    EXPECT_EQ(kernel_get_screen(kernel, nullptr, nullptr, nullptr), QV_KERNEL_OK);

    EXPECT_EQ(decoder_close(kernel), QV_KERNEL_OK) << "nothing open is not an error";
    kernel_destroy(kernel);
}

// The other arguments are filled in where a call takes them, so that the refusal points to the
// null handle.
TEST(KernelCreate, EveryEntryRefusesANullKernel) {
    const CaptureConfig capture{0, 30, 0};
    const RenderTarget target{GetDesktopWindow(), 1280, 720, 0, 2};
    const std::uint8_t pixel[4] = {};
    std::int32_t value = 0;
    KernelCaps caps{};
    EXPECT_EQ(kernel_get_caps(nullptr, &caps), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(kernel_get_screen(nullptr, &value, &value, &value), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(capture_start(
                  nullptr, &capture, [](const FrameInfo*, void*) {}, nullptr),
              QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(capture_stop(nullptr), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(capture_request_frame(nullptr), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(injector_start(nullptr, 0), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(inject_key(nullptr, 0x41, 0), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(inject_mouse(nullptr, 1, 1, 0, 0), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(inject_wheel(nullptr, 0, 120), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(decoder_close(nullptr), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(render_attach(nullptr, &target), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(render_present(nullptr, pixel, 4, 0, 1, 1), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(render_repaint(nullptr), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(render_set_fast_scaling(nullptr, 1), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(render_detach(nullptr), QV_KERNEL_BAD_ARGUMENT);
    // Nothing is returned to check; the test passes if destroying null comes back without a crash.
    kernel_destroy(nullptr);
}

// Atomic because the capture callback increments it while the test thread reads it. The callback
// gets its address as the user pointer, so it must live until kernel_destroy has returned.
struct Deliveries {
    std::atomic<int> count{0};
};

TEST(KernelDestroy, StopsARunningCaptureAndDrainsTheInjector) {
    MediaKernel* kernel = nullptr;
    ASSERT_EQ(kernel_create(&kernel, nullptr, 0), QV_KERNEL_OK);
    Deliveries deliveries;
    const CaptureConfig config{0, 60, 0};
    ASSERT_EQ(capture_start(
                  kernel, &config, [](const FrameInfo*, void* user) { ++static_cast<Deliveries*>(user)->count; },
                  &deliveries),
              QV_KERNEL_OK);
    ASSERT_TRUE(test::pump_until([&] { return deliveries.count.load() > 0; }));

    // Queued before the thread runs; destroy must still send them.
    const int x = GetSystemMetrics(SM_XVIRTUALSCREEN) + 37;
    // Offsets count from the virtual screen's origin, which is negative when a monitor lies left
    // of or above the primary: an origin of -1920 puts x at -1883.
    const int y = GetSystemMetrics(SM_YVIRTUALSCREEN) + 41;
    ASSERT_EQ(inject_mouse(kernel, x, y, 0, 0), QV_KERNEL_OK);
    ASSERT_EQ(injector_start(kernel, 0), QV_KERNEL_OK);
    kernel_destroy(kernel);

    // Read after destroy has returned, then compared again 200 ms later, which gives a leftover
    // callback time to raise the count.
    const int after_destroy = deliveries.count.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(deliveries.count.load(), after_destroy) << "no capture thread may outlive the kernel";
    POINT cursor{};
    GetCursorPos(&cursor);
    EXPECT_NEAR(cursor.x, x, 1);
    EXPECT_NEAR(cursor.y, y, 1);
}

// No kernel_destroy is called here: release is left to the handle at the end of the scope.
TEST(KernelBindings, HandleCallsAndRelease) {
    auto created = create_kernel_call();
    ASSERT_TRUE(created) << created.error().display();
    KernelHandle handle(*created);
    EXPECT_TRUE(get_caps_call(handle).flags & QV_CAPS_ALWAYS);
    const ScreenInfo screen = get_screen_call(handle);
    EXPECT_EQ(screen.width, GetSystemMetrics(SM_CXVIRTUALSCREEN));
    EXPECT_TRUE(start_injector_call(handle));
    EXPECT_TRUE(start_injector_call(handle)) << "a running injector starts again as a no-op";

    // The null callback is refused through the returned value, not by an exception.
    const auto refused = start_capture_call(handle, CaptureConfig{0, 30, 0}, nullptr, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().call(), (KernelError::Call{-1, ""}));
}

// Without this awareness Windows may scale screen metrics and cursor positions, and the
// comparisons above would no longer be in physical pixels. Both versions of per-monitor awareness
// map to this one value.
TEST(ProgramManifest, ProcessIsPerMonitorDpiAware) {
    EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()), DPI_AWARENESS_PER_MONITOR_AWARE);
}

}  // namespace
}  // namespace qv::kernel
