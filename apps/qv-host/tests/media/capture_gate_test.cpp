// The capture gate's decisions with a recording kernel and a hand-set clock.
#include <gtest/gtest.h>

#include "media/capture_gate.hpp"

namespace qv::host {
namespace {

struct RecordingKernel : GateKernel {
    int keyframes = 0;
    int frame_requests = 0;
    std::vector<std::vector<std::uint8_t>> submitted;
    std::vector<std::int32_t> strides;
    int status = 0;
    void request_keyframe() override { ++keyframes; }
    void request_frame() override { ++frame_requests; }
    int submit(const std::uint8_t* bgra, std::int32_t stride, std::uint64_t) override {
        submitted.emplace_back(bgra, bgra + std::size_t(stride) * 4);  // the first four rows are enough to compare
        strides.push_back(stride);
        return status;
    }
};

// A 256 x 144 picture with 16 bytes of padding per row, every byte `value`.
struct Screen {
    static constexpr std::uint32_t width = 256;
    static constexpr std::uint32_t height = 144;
    static constexpr std::uint32_t stride = width * 4 + 16;
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(std::size_t(stride) * height, 0x40);
    FrameInfo frame(std::uint8_t changed = 1) const {
        return FrameInfo{pixels.data(), width, height, stride, 0, 0, 0, changed};
    }
    void fill(std::uint8_t value) { std::fill(pixels.begin(), pixels.end(), value); }
};

class GateTest : public ::testing::Test {
protected:
    CaptureGate gate;
    PlanState plan;
    RecordingKernel kernel;
    GateCounters counters;
    Screen screen;
    void SetUp() override { gate.reset_for_session(Screen::width, Screen::height); }
    void frame_at(std::int64_t ms, std::uint8_t changed = 1) {
        gate.on_frame(screen.frame(changed), ms * 1000, plan, kernel, counters);
    }
};

TEST(GatePacing, TheWorkedExamples) {
    EXPECT_EQ(pacing_interval_us(6000, 2, 0, 2'073'600), 55'555);  // 31 per second, capped at plan 2's 18
    EXPECT_EQ(pacing_interval_us(500, 1, 1, 921'600), 100'000);    // B = 6,222, T = 10
    EXPECT_EQ(pacing_interval_us(100, 1, 1, 921'600), 125'000);    // T = 2, raised to 8
    EXPECT_EQ(pacing_interval_us(0, 3, 1, 921'600), std::nullopt);
    EXPECT_EQ(pacing_interval_us(6000, 9, 0, 0), 1'000'000 / 18);  // plan index 9 reads as 0
    EXPECT_EQ(picture_pixels_of(1920, 1080), 2'073'600u);
    EXPECT_EQ(picture_pixels_of(0, 1080), 1u);
    EXPECT_EQ(picture_pixels_of(100'000, 100'000), 4'294'967'295u);
}

TEST_F(GateTest, FirstFrameIsSubmittedPackedWithoutPadding) {
    frame_at(1000);
    ASSERT_EQ(counters.submitted.load(), 1u);
    EXPECT_EQ(kernel.strides[0], std::int32_t(Screen::width * 4));
    EXPECT_EQ(kernel.keyframes, 0) << "seven changes are no scene change";
}

TEST_F(GateTest, StillScreenSkipsRefreshesOnceAndKeepsAlive) {
    frame_at(1000);  // submitted
    frame_at(1010);  // quiet spell starts: skipped
    EXPECT_EQ(counters.skipped.load(), 1u);
    frame_at(1300);  // settled: one refresh, bypassing skip and pacing
    EXPECT_EQ(kernel.frame_requests, 1);
    EXPECT_EQ(kernel.keyframes, 1);
    EXPECT_EQ(counters.submitted.load(), 2u);
    frame_at(1400);
    frame_at(2200);  // 900 ms after the last submission: still skipped
    EXPECT_EQ(counters.submitted.load(), 2u);
    frame_at(2300);  // one keep-alive a second
    EXPECT_EQ(counters.submitted.load(), 3u);
    EXPECT_EQ(kernel.frame_requests, 1) << "no second refresh in one quiet spell";
}

TEST_F(GateTest, SceneChangesAskForKeyFramesAtMostEvery600ms) {
    frame_at(1000);
    screen.fill(0x40 + 6);
    frame_at(1100);  // every sample differs by exactly 6: quiet
    EXPECT_EQ(counters.skipped.load(), 1u);
    screen.fill(0x40 + 6 + 7);
    frame_at(1200);  // every sample differs by 7: a scene change
    EXPECT_EQ(kernel.keyframes, 1);
    EXPECT_EQ(counters.submitted.load(), 2u);
    screen.fill(0x10);
    frame_at(1500);  // another within 600 ms: no key frame
    EXPECT_EQ(kernel.keyframes, 1);
    screen.fill(0x90);
    frame_at(1800);
    EXPECT_EQ(kernel.keyframes, 2);
}

TEST_F(GateTest, CapturerSaysUnchangedAndPacing) {
    frame_at(1000);
    screen.fill(0x90);
    frame_at(1100, 0);  // the probe sees a change, the capturer says none: skipped like a still frame
    EXPECT_EQ(counters.skipped.load(), 1u);

    gate.current_kbps = 500;
    gate.picture_pixels = 921'600;
    plan.quality_plan = 1;
    plan.plan_priority = 1;
    screen.fill(0x20);
    frame_at(1150);  // 150 ms after the last submission: the 100 ms pacing allows it
    EXPECT_EQ(counters.submitted.load(), 2u);
    screen.fill(0x80);
    frame_at(1200);  // 50 ms after: paced away without a counter
    EXPECT_EQ(counters.submitted.load(), 2u);
    EXPECT_EQ(counters.skipped.load(), 1u);
}

TEST_F(GateTest, BrokenFramesAreRefusedBeforeAnyRead) {
    std::vector<std::uint8_t> tiny(16, 0);
    for (const FrameInfo frame :
         {FrameInfo{tiny.data(), 0, 144, 1040, 0, 0, 0, 1}, FrameInfo{tiny.data(), 256, 0, 1040, 0, 0, 0, 1},
          FrameInfo{tiny.data(), 256, 144, 1020, 0, 0, 0, 1}, FrameInfo{nullptr, 256, 144, 1040, 0, 0, 0, 1}}) {
        gate.on_frame(frame, 1'000'000, plan, kernel, counters);
    }
    EXPECT_TRUE(kernel.submitted.empty());
    EXPECT_EQ(counters.skipped.load() + counters.submit_failed.load(), 0u);
}

TEST_F(GateTest, NoSkipSubmitsEveryFrame) {
    gate.no_skip = true;
    gate.current_kbps = 100;
    for (int ms = 1000; ms < 1100; ms += 10) frame_at(ms, 0);
    EXPECT_EQ(counters.submitted.load(), 10u);
    EXPECT_EQ(kernel.keyframes, 0);
    kernel.status = -2;
    frame_at(1200);
    EXPECT_EQ(counters.submit_failed.load(), 1u);
}

TEST_F(GateTest, NeverIsNotTimeZero) {
    // A gate clock that reads close to its origin: the first frames are neither
    // paced against "a submission at 0" nor refused a scene key frame.
    gate.current_kbps = 100;
    frame_at(0);
    EXPECT_EQ(counters.submitted.load(), 1u);
    screen.fill(0xF0);
    frame_at(10);
    EXPECT_EQ(kernel.keyframes, 1) << "a scene change right at the clock's origin still asks for a key frame";
}

}  // namespace
}  // namespace qv::host
