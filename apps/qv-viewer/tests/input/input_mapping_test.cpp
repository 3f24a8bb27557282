// Pointer positions from the window's client area into the letterboxed
// picture, and which events become records.
#include "input/input_mapping.hpp"

#include <gtest/gtest.h>

namespace qv::viewer {
namespace {

using proto::MousePosition;

// The offset from the picture's edge is scaled by 65535 over the picture's shown size and rounded
// down. For the last row below, (759 - 40) * 65535 / 720 = 65443.98 becomes 65443, so even the
// last pixel stays short of 65535.
TEST(InputMapping, PositionsMapIntoTheLetterboxedPicture) {
    struct Case {
        const char* what;
        std::int32_t x, y;
        std::int64_t cw, ch;
        std::uint32_t vw, vh;
        std::optional<MousePosition> expected;
    };
    const Case cases[] = {
        // 1920 x 1080 in 1280 x 800: 40-pixel bars above and below, picture height 720.
        {"top edge of the picture", 640, 40, 1280, 800, 1920, 1080, MousePosition{32767, 0}},
        {"on the upper bar", 640, 20, 1280, 800, 1920, 1080, std::nullopt},
        {"last picture row", 0, 759, 1280, 800, 1920, 1080, MousePosition{0, 65443}},
        {"on the lower bar", 0, 760, 1280, 800, 1920, 1080, std::nullopt},
        // A tall picture: bars left and right (picture 400 wide from x 200).
        {"left edge, side bars", 200, 0, 800, 600, 600, 900, MousePosition{0, 0}},
        {"on the left bar", 199, 300, 800, 600, 600, 900, std::nullopt},
        {"last picture column", 599, 599, 800, 600, 600, 900, MousePosition{65371, 65425}},
        // Bars of 2 pixels together are no bars: the whole client area is the picture.
        {"2-pixel bars ignored", 0, 0, 1000, 502, 1000, 500, MousePosition{0, 0}},
        {"2-pixel bars, far corner", 999, 501, 1000, 502, 1000, 500, MousePosition{65469, 65404}},
        {"3-pixel bars kept", 0, 0, 1000, 503, 1000, 500, std::nullopt},
        {"outside the client area", -1, 10, 1280, 720, 1280, 720, std::nullopt},
        {"no picture yet", 10, 10, 1280, 720, 0, 0, std::nullopt},
        {"empty client area", 0, 0, 0, 720, 1280, 720, std::nullopt},
        // Products of sizes past 32 bits.
        {"huge client area", 70000, 35000, 140000, 70000, 100000, 50000, MousePosition{32767, 32767}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(map_pointer(c.x, c.y, c.cw, c.ch, c.vw, c.vh), c.expected) << c.what;
    }
}

// The forwarding object remembers whether the last move landed on the picture. It starts as not
// inside, so presses and wheel turns before the first move give nothing.
TEST(InputMapping, PressesAndWheelTurnsCountOnlyOverThePictureWhileReleasesAlwaysGo) {
    InputForwarding forwarding;
    EXPECT_FALSE(forwarding.button(true, 1)) << "no move yet";
    EXPECT_FALSE(forwarding.wheel(120));

    EXPECT_EQ(forwarding.moved(640, 400, 1280, 800, 1920, 1080), proto::InputRecord(MousePosition{32767, 32767}));
    EXPECT_EQ(forwarding.button(true, 1), proto::InputRecord(proto::MouseButton{1, true}));
    EXPECT_EQ(forwarding.button(true, 2), proto::InputRecord(proto::MouseButton{2, true}));
    EXPECT_EQ(forwarding.button(true, 7), proto::InputRecord(proto::MouseButton{3, true})) << "any other is middle";
    EXPECT_EQ(forwarding.wheel(-120), proto::InputRecord(proto::Wheel{-120}));

    // The upper bar covers y 0 to 39, so this move gives no record and also clears the inside
    // flag, on which the next two expectations depend.
    EXPECT_FALSE(forwarding.moved(640, 20, 1280, 800, 1920, 1080));
    EXPECT_FALSE(forwarding.button(true, 1));
    EXPECT_FALSE(forwarding.wheel(120));
    // The release goes out although the pointer is on the bar; otherwise a button pressed over the
    // picture and let go outside it would stay down on the host.
    EXPECT_EQ(forwarding.button(false, 1), proto::InputRecord(proto::MouseButton{1, false}));
    EXPECT_EQ(InputForwarding::key(3, 91), proto::InputRecord(proto::KeyRecord{91, 3}));

    EXPECT_TRUE(forwarding.moved(640, 400, 1280, 800, 1920, 1080));
    EXPECT_FALSE(forwarding.moved(640, 400, 1280, 800, 0, 0)) << "a move without a picture clears the inside flag";
    EXPECT_FALSE(forwarding.button(true, 1));
}

TEST(InputMapping, RecordsAreEncodedWithTheirWireSizes) {
    Bytes out;
    // Each call appends to the buffer and returns only the bytes it added, so 5 + 3 + 3 + 4 make
    // the 15 bytes compared below.
    EXPECT_EQ(encode_input_event(MousePosition{0x1234, 0xABCD}, out), 5u);
    EXPECT_EQ(encode_input_event(proto::MouseButton{3, true}, out), 3u);
    EXPECT_EQ(encode_input_event(proto::Wheel{-2}, out), 3u);
    EXPECT_EQ(encode_input_event(proto::KeyRecord{0x015B, 3}, out), 4u);
    // A record starts with its type byte, and 16-bit values go low byte first: 0x1234 as 34 12,
    // the wheel's -2 as FE FF.
    EXPECT_EQ(out, (Bytes{1, 0x34, 0x12, 0xCD, 0xAB, 2, 3, 1, 3, 0xFE, 0xFF, 4, 0x5B, 0x01, 3}));
}

}  // namespace
}  // namespace qv::viewer
