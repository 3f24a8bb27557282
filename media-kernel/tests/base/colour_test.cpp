// The colour conversions between BGRA and the codecs' 4:2:0 layouts, checked
// against known values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "base/colour.hpp"

namespace qv::kernel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Channels are listed blue first, in the order the bt601 functions take them.
struct ColourPoint {
    int b, g, r;
    int y, u, v;
};

TEST(Colour, ForwardMatrixIsBt601LimitedRange) {
    // Compared exactly, so a change of rounding fails here. Limited range puts black at 16 and
    // white at 235: grey 128 gives 16 + 128 * 219 / 255, about 125.9, hence 126. Greys have
    // neutral chroma, 128.
    const ColourPoint points[] = {
        {0, 0, 0, 16, 128, 128},  {255, 255, 255, 235, 128, 128}, {0, 0, 255, 82, 90, 240},
        {0, 255, 0, 144, 54, 34}, {255, 0, 0, 41, 240, 110},      {128, 128, 128, 126, 128, 128},
    };
    for (const auto& p : points) {
        SCOPED_TRACE(::testing::Message() << "bgr " << p.b << "," << p.g << "," << p.r);
        EXPECT_EQ(bt601_luma(p.b, p.g, p.r), p.y);
        EXPECT_EQ(bt601_u(p.b, p.g, p.r), p.u);
        EXPECT_EQ(bt601_v(p.b, p.g, p.r), p.v);
    }
}

TEST(Colour, InverseKnownPoints) {
    struct Point {
        std::uint8_t y, u, v;
        std::uint8_t b, g, r;
    };
    // Red also exercises clamping: its blue works out at about 1.164 * 65 - 2.017 * 38, near -1,
    // and must become 0 instead of wrapping to 255.
    const Point points[] = {{16, 128, 128, 0, 0, 0}, {235, 128, 128, 255, 255, 255}, {81, 90, 240, 0, 0, 255}};
    for (const auto& p : points) {
        const Bytes y_plane(2, p.y);
        // One U,V pair serves both pixels of the 2x1 picture, so the two must come out alike.
        const Bytes uv_plane{p.u, p.v};
        Bytes out;
        nv12_to_bgra(y_plane.data(), uv_plane.data(), 2, 1, 2, 2, out);
        ASSERT_EQ(out.size(), 8u);
        for (int px = 0; px < 2; ++px) {
            EXPECT_EQ(out[px * 4 + 0], p.b);
            EXPECT_EQ(out[px * 4 + 1], p.g);
            EXPECT_EQ(out[px * 4 + 2], p.r);
            EXPECT_EQ(out[px * 4 + 3], 255);
        }
    }
    // With zero height the null planes must not be read, and the three old bytes must be dropped,
    // not kept as a stale picture.
    Bytes out{1, 2, 3};
    nv12_to_bgra(nullptr, nullptr, 4, 0, 4, 4, out);
    EXPECT_TRUE(out.empty());
}

// Each matrix and range a stream can declare, at black, white and a
// saturated red written by that space's forward conversion.
TEST(Colour, InverseInEachDeclaredSpace) {
    struct Point {
        YuvSpace space;
        std::uint8_t y, u, v;
        std::uint8_t b, g, r;
    };
    // Full-range red needs a V of 255.5, which a byte holds as 255. BT.601 then gives back 76 +
    // 1.402 * 127, about 254, which is why red is 254 in those rows and 255 in the limited ones.
    const Point points[] = {
        {{false, false}, 16, 128, 128, 0, 0, 0},       {{false, false}, 235, 128, 128, 255, 255, 255},
        {{false, false}, 81, 90, 240, 0, 0, 255},      {{true, false}, 16, 128, 128, 0, 0, 0},
        {{true, false}, 235, 128, 128, 255, 255, 255}, {{true, false}, 63, 102, 240, 0, 0, 255},
        {{false, true}, 0, 128, 128, 0, 0, 0},         {{false, true}, 255, 128, 128, 255, 255, 255},
        {{false, true}, 76, 85, 255, 0, 0, 254},       {{true, true}, 0, 128, 128, 0, 0, 0},
        {{true, true}, 255, 128, 128, 255, 255, 255},  {{true, true}, 54, 99, 255, 0, 0, 254},
    };
    for (const auto& p : points) {
        SCOPED_TRACE(std::string(p.space.bt709 ? "BT.709" : "BT.601") + (p.space.full_range ? " full" : " limited") +
                     " Y=" + std::to_string(p.y));
        const Bytes y_plane(2, p.y);
        const Bytes uv_plane{p.u, p.v};
        Bytes out;
        nv12_to_bgra(y_plane.data(), uv_plane.data(), 2, 1, 2, 2, out, p.space);
        // The points are rounded to 8 bits on the way in.
        EXPECT_NEAR(out[0], p.b, 2);
        EXPECT_NEAR(out[1], p.g, 2);
        EXPECT_NEAR(out[2], p.r, 2);
        EXPECT_EQ(out[3], 255);
    }
}

// A picture of flat 2x2 blocks in strong colours, where subsampling loses
// nothing and only the matrices decide how close the round trip comes.
Bytes block_picture(std::uint32_t w, std::uint32_t h, std::uint32_t stride) {
    // Row padding keeps the 0xEE fill, so a conversion that strays into it picks up a wrong
    // colour.
    Bytes bgra(static_cast<std::size_t>(stride) * h, 0xEE);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            // Halving x and y gives the four pixels of a block one number, and the casts below
            // keep the low byte. At x = 2, y = 0 the block is 71, so blue is 2627 mod 256 = 67,
            // green 78 and red 76.
            const std::uint32_t block = (y / 2) * 131 + (x / 2) * 71;
            std::uint8_t* p = &bgra[static_cast<std::size_t>(y) * stride + x * 4];
            p[0] = static_cast<std::uint8_t>(block * 37);
            p[1] = static_cast<std::uint8_t>(block * 91 + 17);
            p[2] = static_cast<std::uint8_t>(255 - block * 53);
            p[3] = 255;
        }
    }
    return bgra;
}

// Takes a with its own stride but b as tightly packed rows of w * 4 bytes, the form the decoders'
// output has. Alpha is left out of the comparison.
int max_difference(const Bytes& a, std::uint32_t a_stride, const Bytes& b, std::uint32_t w, std::uint32_t h) {
    int worst = 0;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
                worst = std::max(worst, std::abs(a[y * a_stride + x * 4 + c] - b[(y * w + x) * 4 + c]));
            }
        }
    }
    return worst;
}

TEST(Colour, RoundTripThroughNv12AndI420KeepsColours) {
    // Rows are 268 bytes for 256 bytes of pixels, so code that ignores the stride drifts by 12
    // bytes a row.
    constexpr std::uint32_t w = 64, h = 32, stride = w * 4 + 12;
    const Bytes source = block_picture(w, h, stride);
    const BgraView view{source.data(), w, h, stride};

    Bytes nv12(w * h * 3 / 2);
    bgra_to_nv12(view, nv12.data(), w, h);
    Bytes back;
    // Chroma follows the 2048 luma bytes. Its stride is also w, since a two-byte pair covers two
    // pixels.
    nv12_to_bgra(nv12.data(), nv12.data() + w * h, w, h, w, w, back);
    EXPECT_LE(max_difference(source, stride, back, w, h), 4);

    Bytes i420(w * h * 3 / 2);
    bgra_to_i420(view, i420.data());
    Bytes interleaved(w * h / 2);
    // I420 keeps U and V in separate planes of 512 bytes, at 2048 and 2560. Weaving them into
    // pairs gives NV12's layout for a direct compare.
    for (std::size_t i = 0; i < w * h / 4; ++i) {
        interleaved[2 * i] = i420[w * h + i];
        interleaved[2 * i + 1] = i420[w * h * 5 / 4 + i];
    }
    // Exact equality, unlike the tolerance of 4 above: both forward conversions must round the
    // same way.
    EXPECT_TRUE(std::equal(i420.begin(), i420.begin() + w * h, nv12.begin()));
    EXPECT_TRUE(std::equal(interleaved.begin(), interleaved.end(), nv12.begin() + w * h));

    // Back from I420, as OpenH264's decoder gives it: the same picture as from NV12.
    Bytes from_i420;
    i420_to_bgra(i420.data(), i420.data() + w * h, i420.data() + w * h * 5 / 4, w, h, w, w / 2, from_i420);
    EXPECT_EQ(from_i420, back);
}

TEST(Colour, LargerEncodeSizeIsBlackBeyondTheSource) {
    constexpr std::uint32_t w = 6, h = 4, ew = 16, eh = 8;
    const Bytes source = block_picture(w, h, w * 4);
    // The 0x55 fill exposes any checked byte that the conversion leaves unwritten outside the 6x4
    // source.
    Bytes nv12(ew * eh * 3 / 2, 0x55);
    bgra_to_nv12({source.data(), w, h, w * 4}, nv12.data(), ew, eh);
    EXPECT_EQ(nv12[0], bt601_luma(source[0], source[1], source[2]));
    // Black is Y 16 with chroma 128; zeroed planes would show as green. Index 6 is the first pixel
    // past the source in row 0.
    EXPECT_EQ(nv12[w], 16);             // right of the source
    EXPECT_EQ(nv12[h * ew + 1], 16);    // below it
    // Byte 6 of the first chroma row is the U of the fourth pair, covering x = 6 and 7, just past
    // the source.
    EXPECT_EQ(nv12[ew * eh + w], 128);  // chroma beside it
    EXPECT_EQ(nv12[ew * eh * 3 / 2 - 1], 128);
}

TEST(Colour, ScaledConversionAveragesBoxes) {
    // 4x4 source, left half black and right half white, to 2x2.
    constexpr std::uint32_t w = 4, h = 4;
    Bytes source(w * h * 4, 0);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 2; x < 4; ++x)
            for (int c = 0; c < 4; ++c) source[(y * w + x) * 4 + c] = 255;
    Bytes nv12(2 * 2 * 3 / 2);
    // Each output pixel stands for a 2x2 source box, and the black and white edge falls between
    // boxes, so luma stays at exactly 16 and 235.
    bgra_to_nv12_scaled({source.data(), w, h, w * 4}, nv12.data(), 2, 2);
    EXPECT_EQ(nv12[0], 16);
    EXPECT_EQ(nv12[1], 235);
    EXPECT_EQ(nv12[2], 16);
    EXPECT_EQ(nv12[3], 235);
    // The single chroma pair spans both halves, and both are neutral, so it is 128.
    EXPECT_EQ(nv12[4], 128);
    EXPECT_EQ(nv12[5], 128);
}

}  // namespace
}  // namespace qv::kernel
