// The picture window's shape: aspect limits, the aspect lock while sizing,
// the edges fix_sizing_rect moves, the fit to a new aspect and the repaint
// throttle, with sizes whose products overflow 32 bits.
#include <gtest/gtest.h>

#include "window/window_geometry.hpp"

namespace qv::viewer {
namespace {

using namespace std::chrono_literals;

constexpr FrameExtra frame{16, 39};
constexpr PictureSize full_hd{1920, 1080};

PixelRect window_at(std::int32_t left, std::int32_t top, std::int32_t client_width, std::int32_t client_height) {
    return PixelRect{left, top, left + frame.dx + client_width, top + frame.dy + client_height};
}

TEST(WindowGeometry, PackedSizeIsKnownOnlyWithBothHalves) {
    EXPECT_EQ(unpack_picture_size(0), std::nullopt);
    EXPECT_EQ(unpack_picture_size(std::uint64_t{1920} << 32), std::nullopt);
    EXPECT_EQ(unpack_picture_size(1080), std::nullopt);
    EXPECT_EQ(unpack_picture_size(std::uint64_t{1920} << 32 | 1080), full_hd);
}

TEST(WindowGeometry, FixSizingRectMovesOnlyTheDraggedEdges) {
    const PixelRect rect{10, 20, 110, 120};
    const std::pair<std::int32_t, PixelRect> cases[] = {
        {edge_left, {7, 44, 110, 95}},
        {edge_right, {10, 44, 113, 95}},
        {edge_top, {9, 69, 112, 120}},
        {edge_bottom, {9, 20, 112, 71}},
        {edge_top_left, {7, 69, 110, 120}},
        {edge_top_right, {10, 69, 113, 120}},
        {edge_bottom_left, {7, 20, 110, 71}},
        {edge_bottom_right, {10, 20, 113, 71}},
        {0, {10, 20, 113, 71}},
    };
    // 103 x 51: the centred axis halves a negative odd difference toward zero.
    for (const auto& [edge, expected] : cases) EXPECT_EQ(fix_sizing_rect(rect, edge, 103, 51), expected) << edge;
}

TEST(WindowGeometry, AspectLockKeepsTheClientInProportion) {
    struct Case {
        const char* name;
        PixelRect proposed;
        std::int32_t edge;
        PictureSize picture;
        PixelRect expected;
    };
    const Case cases[] = {
        // Dragging the bottom edge to 540 lines gives 960 columns, centred.
        {"bottom edge", window_at(100, 100, 1280, 540), edge_bottom, full_hd, {260, 100, 1236, 679}},
        // A client narrower than 480 becomes 480 x 270.
        {"right edge below the minimum", window_at(100, 100, 300, 700), edge_right, full_hd, {100, 315, 596, 624}},
        {"top-left corner keeps the bottom-right",
         window_at(0, 0, 1600, 100),
         edge_top_left,
         full_hd,
         {0, -800, 1616, 139}},
        {"unknown picture", window_at(5, 5, 333, 777), edge_right, PictureSize{}, window_at(5, 5, 333, 777)},
        // 50000 x 100000 is beyond 32 bits.
        {"products beyond 32 bits",
         window_at(0, 0, 100000, 10),
         edge_right,
         PictureSize{100000, 50000},
         {0, -24995, 100016, 25044}},
    };
    for (const Case& c : cases) EXPECT_EQ(aspect_lock(c.proposed, c.edge, c.picture, frame), c.expected) << c.name;
}

TEST(WindowGeometry, AspectLimitsFitThePictureIntoTheWorkArea) {
    struct Case {
        const char* name;
        PictureSize picture;
        std::int32_t work_width, work_height;
        AspectLimits expected;
    };
    const Case cases[] = {
        {"height bound", full_hd, 1920, 1040, {{496, 309}, {1865, 1079}, {35, 0}}},
        {"width bound", PictureSize{3840, 1080}, 1920, 1040, {{496, 174}, {1936, 579}, {0, 250}}},
        {"empty work area counts as 1 x 1", full_hd, 0, -5, {{496, 309}, {17, 40}, {0, 0}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(aspect_limits(c.picture, frame, c.work_width, c.work_height), c.expected) << c.name;
    }
}

TEST(WindowGeometry, FitFollowsTheNewAspectUpTo88PercentOfTheScreen) {
    struct Case {
        const char* name;
        PictureSize picture;
        std::int32_t client_width, client_height, screen_height;
        std::optional<WindowSize> expected;
    };
    const Case cases[] = {
        {"taller picture on a tall screen", {1280, 1024}, 1280, 720, 1440, WindowSize{1296, 1063}},
        // 88 % of 1080 lines is 950: the width shrinks with the height.
        {"taller picture on a 1080-line screen", {1280, 1024}, 1280, 720, 1080, WindowSize{1154, 950}},
        {"frame taller than the limit", {1280, 1024}, 1280, 720, 40, WindowSize{1296, 1063}},
        {"within 2 pixels", full_hd, 1280, 722, 1080, std::nullopt},
        {"3 pixels off", full_hd, 1280, 723, 1080, WindowSize{1296, 759}},
        {"unknown picture", PictureSize{}, 1280, 720, 1080, std::nullopt},
        {"empty client counts as 1 x 1", full_hd, 0, 0, 1080, std::nullopt},
        {"products beyond 32 bits", {100000, 50000}, 100000, 10, 200000, WindowSize{100016, 50039}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fit_to_aspect(c.picture, c.client_width, c.client_height, frame, c.screen_height), c.expected)
            << c.name;
    }
}

TEST(WindowGeometry, SizesWithin16MsDeferTheRepaint) {
    RepaintThrottle throttle;
    const auto t0 = RepaintThrottle::Clock::time_point{} + 1s;
    EXPECT_TRUE(throttle.repaint_now(t0));
    EXPECT_FALSE(throttle.repaint_now(t0 + 5ms));
    EXPECT_FALSE(throttle.repaint_now(t0 + 15ms));
    EXPECT_TRUE(throttle.repaint_now(t0 + 16ms));
    EXPECT_FALSE(throttle.repaint_now(t0 + 20ms));
}

}  // namespace
}  // namespace qv::viewer
