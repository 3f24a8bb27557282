// The input stream's records on the wire, and where a viewer position lands
// on the host's virtual screen.
#include <gtest/gtest.h>

#include "channels/mouse_mapping.hpp"
#include "qv/proto/input_record.hpp"

namespace qv::host {
namespace {

using namespace qv::proto;

// Multi-byte fields go low byte first: 0x1234 is sent as 34 12, and a wheel of -120, 0xFF88 in 16
// bits, as 88 FF.
TEST(InputRecord, EachKindHasItsBytesAndDecodesBackOnlyWhenWhole) {
    struct Case {
        const char* name;
        InputRecord record;
        Bytes bytes;
    };
    const Case cases[] = {
        {"mouse position", MousePosition{0x1234, 0xFFFF}, {1, 0x34, 0x12, 0xFF, 0xFF}},
        {"left pressed", MouseButton{1, true}, {2, 1, 1}},
        {"middle released", MouseButton{3, false}, {2, 3, 0}},
        {"wheel down", Wheel{-120}, {3, 0x88, 0xFF}},
        {"extended key released", KeyRecord{0x5B, 3}, {4, 0x5B, 0x00, 3}},
        {"key with a 16-bit code", KeyRecord{0x1A2, 0}, {4, 0xA2, 0x01, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_input_record(c.record), c.bytes);
        // Each proper prefix, the empty one included, must ask for more bytes, so a record split
        // between two reads is neither guessed at nor rejected. The size returned with a whole
        // record tells the reader where the next one starts.
        for (std::size_t cut = 0; cut < c.bytes.size(); ++cut) {
            EXPECT_EQ(decode_input_record(std::span(c.bytes).first(cut)), InputParse(NeedMore{})) << cut << " bytes";
        }
        Bytes followed = c.bytes;
        followed.push_back(4);  // the next record's first byte is not part of this one
        EXPECT_EQ(decode_input_record(followed), InputParse(DecodedInput{c.record, c.bytes.size()}));
    }
}

// The encoder writes 1 for a press, but the decoder takes 0x80 as one too, so decoding and
// encoding again need not give the same bytes.
TEST(InputRecord, AnyNonZeroDownBytePresses) {
    const Bytes bytes{2, 2, 0x80};
    EXPECT_EQ(decode_input_record(bytes), InputParse(DecodedInput{MouseButton{2, true}, 3}));
}

// InvalidInput holds the kind byte and then the offending value. For an unknown kind both are the
// same, as in {5, 5}; for button 4 they are {2, 4}. An unknown kind is refused from its first
// byte, since its length can't be known.
TEST(InputRecord, UnknownKindsAndButtonsAreInvalid) {
    struct Case {
        Bytes bytes;
        InvalidInput invalid;
        const char* reason;
    };
    const Case cases[] = {
        {{0}, {0, 0}, "未知的输入记录类型 0"},         {{5, 1, 2, 3}, {5, 5}, "未知的输入记录类型 5"},
        {{255}, {255, 255}, "未知的输入记录类型 255"}, {{2, 0, 1}, {2, 0}, "非法的鼠标按键 0"},
        {{2, 4, 0}, {2, 4}, "非法的鼠标按键 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const InputParse parsed = decode_input_record(c.bytes);
        ASSERT_TRUE(std::holds_alternative<InvalidInput>(parsed));
        EXPECT_EQ(std::get<InvalidInput>(parsed), c.invalid);
        EXPECT_EQ(std::get<InvalidInput>(parsed).reason(), c.reason);
    }
    // A bad button is only known once the button byte is there.
    EXPECT_EQ(decode_input_record(Bytes{2}), InputParse(NeedMore{}));
}

// Each axis is origin + position * (size - 1) / 65535, rounded down here: 32768 * 1919 / 65535 is
// 959.5 and gives 959. A size of 0 has to give the origin itself, because 0 - 1 would wrap in 32
// bits. In the very wide case, 69999 * 65535 is 4587384465, above the 32-bit limit of 4294967295,
// and x is -10000 + 69999 = 59999.
TEST(MouseMapping, PositionsLandOnTheVirtualScreen) {
    struct Case {
        const char* name;
        MousePosition position;
        ScreenOrigin origin;
        std::uint32_t width, height;
        ScreenPixel pixel;
    };
    const Case cases[] = {
        {"far corner of a primary screen", {65535, 65535}, {0, 0}, 1920, 1080, {1919, 1079}},
        {"near corner", {0, 0}, {0, 0}, 1920, 1080, {0, 0}},
        {"middle, truncated", {32768, 32768}, {0, 0}, 1920, 1080, {959, 539}},
        {"no width reported", {65535, 40000}, {0, 0}, 0, 1080, {0, 658}},
        {"monitor left of and above the primary", {0, 0}, {-1920, -300}, 3840, 1380, {-1920, -300}},
        {"far corner with a negative origin", {65535, 65535}, {-1920, -300}, 3840, 1380, {1919, 1079}},
        {"no width, negative origin", {65535, 0}, {-1280, 0}, 0, 720, {-1280, 0}},
        // (70000 - 1) * 65535 leaves 32 bits.
        {"very wide screen", {65535, 65535}, {-10000, 0}, 70000, 2, {59999, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(map_mouse_position(c.position, c.origin, c.width, c.height), c.pixel);
    }
}

}  // namespace
}  // namespace qv::host
