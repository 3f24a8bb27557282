// The quality plans' caps with the worked examples.
#include <gtest/gtest.h>

#include "media/plan_caps.hpp"

namespace qv::host {
namespace {

TEST(PlanCaps, WorkedExamples) {
    struct Case {
        std::uint32_t plan, width, height, base;
        // Each row fills this by position, so the values must keep the order in which PlanCaps
        // declares its fields.
        PlanCaps expected;
    };
    // Where the picture shrinks, the expected cap is 60% of base times the pixel ratio, rounded:
    // 1366x768 to 1280x720 gives 3600 * 921600 / 1049088 = 3163. For 2560x1440 that would be 900,
    // but the row expects 1000. The floor doesn't exceed the cap, so a base of 100 gives 100 for
    // both, and a 0x0 screen still counts as 1 pixel.
    const std::vector<Case> cases = {
        {1, 2560, 1440, 6000, {true, 1280, 720, 1000, 500, 921'600}},
        {1, 1366, 768, 6000, {true, 1280, 720, 3163, 500, 921'600}},
        {1, 1280, 720, 6000, {false, 1280, 720, 3600, 1200, 921'600}},
        {2, 1920, 1080, 3000, {false, 1920, 1080, 1800, 1200, 2'073'600}},
        {2, 1920, 1080, 6000, {false, 1920, 1080, 3600, 1200, 2'073'600}},
        {3, 1920, 1080, 6000, {false, 1920, 1080, 6000, 1500, 2'073'600}},
        {0, 1920, 1080, 1000, {false, 1920, 1080, 1000, 1000, 2'073'600}},
        {7, 1920, 1080, 6000, {false, 1920, 1080, 6000, 1500, 2'073'600}},  // index 7 reads as 0
        {0, 0, 0, 100, {false, 0, 0, 100, 100, 1}},
        {1, 20, 1000, 6000, {true, 16, 720, 2074, 500, 11'520}},
    };
    for (const auto& c : cases) {
        const PlanCaps got = plan_caps(c.plan, c.width, c.height, c.base);
        const std::string label =
            std::to_string(c.plan) + " " + std::to_string(c.width) + "x" + std::to_string(c.height);
        // EXPECT lets the remaining fields and rows run after a mismatch.
        EXPECT_EQ(got.resized, c.expected.resized) << label;
        EXPECT_EQ(got.target_width, c.expected.target_width) << label;
        EXPECT_EQ(got.target_height, c.expected.target_height) << label;
        EXPECT_EQ(got.cap_kbps, c.expected.cap_kbps) << label;
        EXPECT_EQ(got.floor_kbps, c.expected.floor_kbps) << label;
        EXPECT_EQ(got.picture_pixels, c.expected.picture_pixels) << label;
    }
}

}  // namespace
}  // namespace qv::host
