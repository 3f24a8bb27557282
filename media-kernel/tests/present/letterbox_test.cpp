#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "present/letterbox.hpp"

namespace qv::kernel {
namespace {

std::vector<PixelRect> list(const RectList& rects) { return {rects.rects.begin(), rects.rects.begin() + rects.count}; }

struct LayoutCase {
    const char* name;
    PixelRect client;
    std::int32_t source_width;
    std::int32_t source_height;
    PixelRect destination;
    std::vector<PixelRect> bars;
};

TEST(Letterbox, DestinationAndBars) {
    const LayoutCase cases[] = {
        {"1920x1080 into 1280x800",
         {0, 0, 1280, 800},
         1920,
         1080,
         {0, 40, 1280, 760},
         {{0, 0, 1280, 40}, {0, 760, 1280, 800}}},
        {"portrait picture gets side bars",
         {0, 0, 1280, 800},
         1080,
         1920,
         {415, 0, 865, 800},
         {{0, 0, 415, 800}, {865, 0, 1280, 800}}},
        {"near fit fills the client", {0, 0, 1282, 721}, 1920, 1080, {0, 0, 1282, 721}, {}},
        {"exact fit", {0, 0, 1280, 720}, 1920, 1080, {0, 0, 1280, 720}, {}},
        {"three pixels off is letterboxed",
         {0, 0, 1280, 723},
         1920,
         1080,
         {0, 1, 1280, 721},
         {{0, 0, 1280, 1}, {0, 721, 1280, 723}}},
        {"offset client", {10, 20, 650, 420}, 1920, 1080, {10, 40, 650, 400}, {{10, 20, 650, 40}, {10, 400, 650, 420}}},
        {"zero source width", {0, 0, 640, 480}, 0, 1080, {0, 0, 640, 480}, {}},
        {"zero source height", {0, 0, 640, 480}, 1920, 0, {0, 0, 640, 480}, {}},
        {"empty client", {0, 0, 0, 0}, 1920, 1080, {0, 0, 0, 0}, {}},
    };
    for (const auto& c : cases) {
        const PixelRect destination = letterbox_destination(c.client, c.source_width, c.source_height);
        EXPECT_EQ(destination, c.destination) << c.name;
        EXPECT_EQ(list(letterbox_bars(c.client, destination)), c.bars) << c.name;
    }
}

TEST(Letterbox, BorderBandsLieInsideThePicture) {
    const PixelRect picture{0, 40, 1280, 760};
    EXPECT_EQ(list(border_bands(picture, 2)),
              (std::vector<PixelRect>{{0, 40, 1280, 42}, {0, 758, 1280, 760}, {0, 42, 2, 758}, {1278, 42, 1280, 758}}));
    EXPECT_TRUE(list(border_bands(picture, 0)).empty());

    // A border thicker than half the picture covers it but never spills onto the bars.
    const PixelRect tiny{100, 100, 104, 103};
    for (const PixelRect& band : list(border_bands(tiny, 5))) {
        EXPECT_GE(band.left, tiny.left);
        EXPECT_LE(band.right, tiny.right);
        EXPECT_GE(band.top, tiny.top);
        EXPECT_LE(band.bottom, tiny.bottom);
    }
}

}  // namespace
}  // namespace qv::kernel
