#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "qv/media_kernel.h"
#include "test_window.hpp"

namespace qv::kernel {
namespace {

using test::blue;
using test::Colour;
using test::green;
using test::red;

// What the frame callback saw: counts, the changed flags, the latest picture.
struct Captured {
    std::mutex mutex;
    int frames = 0;
    int unchanged = 0;
    std::vector<std::uint8_t> changed_flags;
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0, height = 0;
    std::int64_t last_timestamp = 0;
    bool timestamps_increase = true;
    // The colour of one screen pixel in every picture, to find where a change showed up.
    int probe_x = 0, probe_y = 0;
    std::vector<Colour> probe_history;

    static void on_frame(const FrameInfo* frame, void* user) {
        auto& self = *static_cast<Captured*>(user);
        std::lock_guard lock(self.mutex);
        ++self.frames;
        if (frame->changed == 0) ++self.unchanged;
        self.changed_flags.push_back(frame->changed);
        if (frame->timestamp_us <= self.last_timestamp) self.timestamps_increase = false;
        self.last_timestamp = frame->timestamp_us;
        self.width = frame->width;
        self.height = frame->height;
        self.pixels.resize(static_cast<std::size_t>(frame->width) * frame->height * 4);
        for (std::uint32_t row = 0; row < frame->height; ++row)
            std::memcpy(self.pixels.data() + static_cast<std::size_t>(row) * frame->width * 4,
                        frame->bgra + static_cast<std::size_t>(row) * frame->stride, frame->width * 4);
        self.probe_history.push_back(self.pixel(self.probe_x, self.probe_y));
    }

    Colour pixel(int x, int y) const {
        const int column = x - GetSystemMetrics(SM_XVIRTUALSCREEN);
        const int row = y - GetSystemMetrics(SM_YVIRTUALSCREEN);
        const std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(row) * width + column) * 4;
        return {p[2], p[1], p[0]};
    }

    int count() {
        std::lock_guard lock(mutex);
        return frames;
    }
    // The pixel at screen position (x, y) of the last picture.
    Colour at(int x, int y) {
        std::lock_guard lock(mutex);
        return pixel(x, y);
    }
    std::uint8_t last_changed() {
        std::lock_guard lock(mutex);
        return changed_flags.back();
    }
};

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(kernel_create(&kernel_, nullptr, 0), QV_KERNEL_OK); }
    void TearDown() override { kernel_destroy(kernel_); }

    bool wait_for_frames(int more) {
        const int target = captured_.count() + more;
        return test::pump_until([&] { return captured_.count() >= target; });
    }

    MediaKernel* kernel_ = nullptr;
    Captured captured_;
};

TEST_F(CaptureTest, GdiDeliversTheWindowsPixelsAndTheChangedFlag) {
    const int left = GetSystemMetrics(SM_XVIRTUALSCREEN) + 40;
    const int top = GetSystemMetrics(SM_YVIRTUALSCREEN) + 30;
    test::TestWindow window(left, top, 200, 100, red, green);
    captured_.probe_x = left + 10;
    captured_.probe_y = top + 10;

    const CaptureConfig config{0, 30, 0};
    ASSERT_EQ(capture_start(kernel_, &config, Captured::on_frame, &captured_), QV_KERNEL_OK);
    ASSERT_TRUE(wait_for_frames(3));
    EXPECT_EQ(captured_.width, static_cast<std::uint32_t>(GetSystemMetrics(SM_CXVIRTUALSCREEN)));
    EXPECT_EQ(captured_.height, static_cast<std::uint32_t>(GetSystemMetrics(SM_CYVIRTUALSCREEN)));
    EXPECT_EQ(captured_.at(left + 10, top + 10), red);
    EXPECT_EQ(captured_.at(left + 190, top + 90), green);
    EXPECT_EQ(captured_.changed_flags.front(), 1) << "the first picture always counts as changed";

    // A still screen keeps delivering, marked unchanged.
    ASSERT_TRUE(test::pump_until([&] { return captured_.last_changed() == 0; }));
    ASSERT_TRUE(wait_for_frames(2));
    EXPECT_EQ(captured_.last_changed(), 0);

    // A re-send request marks the next picture changed although nothing moved.
    const int before_request = captured_.count();
    ASSERT_EQ(capture_request_frame(kernel_), QV_KERNEL_OK);
    ASSERT_TRUE(wait_for_frames(2));
    {
        std::lock_guard lock(captured_.mutex);
        EXPECT_EQ(captured_.changed_flags[before_request], 1);
    }

    window.set_colours(blue, blue);
    ASSERT_TRUE(test::pump_until([&] { return captured_.at(left + 10, top + 10) == blue; }));
    {
        std::lock_guard lock(captured_.mutex);
        const auto first_blue = std::find(captured_.probe_history.begin(), captured_.probe_history.end(), blue);
        ASSERT_NE(first_blue, captured_.probe_history.end());
        EXPECT_EQ(captured_.changed_flags[first_blue - captured_.probe_history.begin()], 1)
            << "the first picture showing the new colours is a change";
    }
    EXPECT_TRUE(captured_.timestamps_increase);
    EXPECT_EQ(capture_stop(kernel_), QV_KERNEL_OK);
}

TEST_F(CaptureTest, PreferringWgcFallsBackToGdiWhereItIsMissing) {
    const int left = GetSystemMetrics(SM_XVIRTUALSCREEN) + 300;
    const int top = GetSystemMetrics(SM_YVIRTUALSCREEN) + 30;
    test::TestWindow window(left, top, 120, 80, green, blue);

    const CaptureConfig config{5, 35, QV_CAPTURE_PREFER_WGC};  // monitor 5 does not exist either
    ASSERT_EQ(capture_start(kernel_, &config, Captured::on_frame, &captured_), QV_KERNEL_OK);
    ASSERT_TRUE(wait_for_frames(2));
    EXPECT_EQ(captured_.at(left + 5, top + 5), green);
    EXPECT_EQ(captured_.at(left + 115, top + 75), blue);
    EXPECT_EQ(capture_stop(kernel_), QV_KERNEL_OK);
}

TEST_F(CaptureTest, StartStopStates) {
    const CaptureConfig config{0, 30, 0};
    EXPECT_EQ(capture_stop(kernel_), QV_KERNEL_OK) << "stopping an idle capturer is fine";
    EXPECT_EQ(capture_start(kernel_, nullptr, Captured::on_frame, &captured_), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(capture_start(kernel_, &config, nullptr, &captured_), QV_KERNEL_BAD_ARGUMENT);

    ASSERT_EQ(capture_start(kernel_, &config, Captured::on_frame, &captured_), QV_KERNEL_OK);
    EXPECT_EQ(capture_start(kernel_, &config, Captured::on_frame, &captured_), QV_KERNEL_WRONG_STATE);
    ASSERT_TRUE(wait_for_frames(1));
    ASSERT_EQ(capture_stop(kernel_), QV_KERNEL_OK);
    const int stopped_at = captured_.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(captured_.count(), stopped_at) << "no delivery after capture_stop returned";

    // A second run starts over with a changed first picture.
    ASSERT_EQ(capture_start(kernel_, &config, Captured::on_frame, &captured_), QV_KERNEL_OK);
    ASSERT_TRUE(wait_for_frames(1));
    {
        std::lock_guard lock(captured_.mutex);
        EXPECT_EQ(captured_.changed_flags[stopped_at], 1);
    }
    EXPECT_EQ(capture_stop(kernel_), QV_KERNEL_OK);
}

}  // namespace
}  // namespace qv::kernel
