// The pure pieces of the codecs: colour conversions, NAL framing and the SPS
// crop, checked against known values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "base/colour.hpp"
#include "bit_writer.hpp"
#include "decode/decode_geometry.hpp"
#include "decode/sps.hpp"
#include "decode/submit_times.hpp"
#include "encode/mf/nal_framing.hpp"

namespace qv::kernel {
namespace {

using bitstream::BitWriter;
using Bytes = std::vector<std::uint8_t>;

// ---- colour ---------------------------------------------------------------

struct ColourPoint {
    int b, g, r;
    int y, u, v;
};

TEST(Colour, ForwardMatrixIsBt601LimitedRange) {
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
    const Point points[] = {{16, 128, 128, 0, 0, 0}, {235, 128, 128, 255, 255, 255}, {81, 90, 240, 0, 0, 255}};
    for (const auto& p : points) {
        const Bytes y_plane(2, p.y);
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
    Bytes bgra(static_cast<std::size_t>(stride) * h, 0xEE);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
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
    constexpr std::uint32_t w = 64, h = 32, stride = w * 4 + 12;
    const Bytes source = block_picture(w, h, stride);
    const BgraView view{source.data(), w, h, stride};

    Bytes nv12(w * h * 3 / 2);
    bgra_to_nv12(view, nv12.data(), w, h);
    Bytes back;
    nv12_to_bgra(nv12.data(), nv12.data() + w * h, w, h, w, w, back);
    EXPECT_LE(max_difference(source, stride, back, w, h), 4);

    Bytes i420(w * h * 3 / 2);
    bgra_to_i420(view, i420.data());
    Bytes interleaved(w * h / 2);
    for (std::size_t i = 0; i < w * h / 4; ++i) {
        interleaved[2 * i] = i420[w * h + i];
        interleaved[2 * i + 1] = i420[w * h * 5 / 4 + i];
    }
    EXPECT_TRUE(std::equal(i420.begin(), i420.begin() + w * h, nv12.begin()));
    EXPECT_TRUE(std::equal(interleaved.begin(), interleaved.end(), nv12.begin() + w * h));
}

TEST(Colour, LargerEncodeSizeIsBlackBeyondTheSource) {
    constexpr std::uint32_t w = 6, h = 4, ew = 16, eh = 8;
    const Bytes source = block_picture(w, h, w * 4);
    Bytes nv12(ew * eh * 3 / 2, 0x55);
    bgra_to_nv12({source.data(), w, h, w * 4}, nv12.data(), ew, eh);
    EXPECT_EQ(nv12[0], bt601_luma(source[0], source[1], source[2]));
    EXPECT_EQ(nv12[w], 16);             // right of the source
    EXPECT_EQ(nv12[h * ew + 1], 16);    // below it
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
    bgra_to_nv12_scaled({source.data(), w, h, w * 4}, nv12.data(), 2, 2);
    EXPECT_EQ(nv12[0], 16);
    EXPECT_EQ(nv12[1], 235);
    EXPECT_EQ(nv12[2], 16);
    EXPECT_EQ(nv12[3], 235);
    EXPECT_EQ(nv12[4], 128);
    EXPECT_EQ(nv12[5], 128);
}

// ---- NAL framing ----------------------------------------------------------

Bytes length_prefixed(const std::vector<Bytes>& units) {
    Bytes out;
    for (const auto& unit : units) {
        const auto n = static_cast<std::uint32_t>(unit.size());
        out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

Bytes annex_b(const std::vector<Bytes>& units) {
    Bytes out;
    for (const auto& unit : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

Bytes unit(std::size_t size, std::uint8_t header) {
    Bytes u(size, 0xAB);
    u[0] = header;
    return u;
}

TEST(NalFraming, LengthPrefixedUnitsThatLookLikeStartCodesAreRewritten) {
    struct Case {
        const char* name;
        std::vector<Bytes> units;
    };
    const Case cases[] = {
        {"first unit of 1 byte", {unit(1, 0x09), unit(40, 0x65)}},
        {"first unit of 256 bytes", {unit(256, 0x67), unit(9, 0x68)}},
        {"first unit of 300 bytes", {unit(300, 0x65)}},
        {"first unit of 511 bytes", {unit(511, 0x41), unit(2, 0x41)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NalFramer framer;
        Bytes out;
        ASSERT_TRUE(framer.to_annex_b(length_prefixed(c.units).data(), length_prefixed(c.units).size(), out));
        EXPECT_EQ(out, annex_b(c.units));
        EXPECT_EQ(framer.framing(), NalFraming::length_prefixed);
    }
}

TEST(NalFraming, DecisionIsKeptForTheTransform) {
    NalFramer annex;
    Bytes out;
    const Bytes first = annex_b({unit(20, 0x67), unit(30, 0x65)});
    ASSERT_TRUE(annex.to_annex_b(first.data(), first.size(), out));
    EXPECT_EQ(out, first);
    // A later Annex-B output that also happens to parse as lengths stays as it is.
    const Bytes tricky = length_prefixed({unit(1, 0x09), unit(7, 0x41)});
    ASSERT_TRUE(annex.to_annex_b(tricky.data(), tricky.size(), out));
    EXPECT_EQ(out, tricky);

    NalFramer prefixed;
    const Bytes clean = length_prefixed({unit(5, 0x67)});
    ASSERT_TRUE(prefixed.to_annex_b(clean.data(), clean.size(), out));
    // Truncated last unit: only the complete ones.
    Bytes truncated = length_prefixed({unit(6, 0x65), unit(50, 0x41)});
    truncated.resize(truncated.size() - 10);
    ASSERT_TRUE(prefixed.to_annex_b(truncated.data(), truncated.size(), out));
    EXPECT_EQ(out, annex_b({unit(6, 0x65)}));
    // 3 bytes, a zero length, a length near 4 GiB: no packet.
    const Bytes three{0, 0, 1};
    EXPECT_FALSE(prefixed.to_annex_b(three.data(), three.size(), out));
    const Bytes zero{0, 0, 0, 0, 0x65};
    EXPECT_FALSE(prefixed.to_annex_b(zero.data(), zero.size(), out));
    const Bytes huge{0xFF, 0xFF, 0xFF, 0xFF, 0x65, 0x88};
    EXPECT_FALSE(prefixed.to_annex_b(huge.data(), huge.size(), out));
    EXPECT_TRUE(out.empty());
}

// ---- SPS ------------------------------------------------------------------

struct SpsFields {
    std::uint32_t profile = 66;
    std::uint32_t chroma_format = 1;
    bool scaling_lists = false;
    std::uint32_t poc_type = 0;
    std::uint64_t poc_cycle = 0;
    std::uint64_t width_mbs = 120;
    std::uint64_t height_units = 68;
    bool frame_mbs_only = true;
    bool crop = false;
    std::uint64_t left = 0, right = 0, top = 0, bottom = 0;
    // The VUI, up to its video signal type.
    bool vui = false;
    bool extended_sar = false;
    bool overscan = false;
    bool signal_type = false;
    bool full_range = false;
    bool described = false;
    std::uint8_t matrix = 2;
    bool cut_in_vui = false;  // the NAL ends inside the colour description
};

Bytes make_sps(const SpsFields& f) {
    BitWriter w;
    w.bits(f.profile, 8);
    w.bits(0, 8);
    w.bits(40, 8);
    w.ue(0);
    if (f.profile == 100) {
        w.ue(f.chroma_format);
        if (f.chroma_format == 3) w.flag(false);
        w.ue(0);
        w.ue(0);
        w.flag(false);
        w.flag(f.scaling_lists);
        if (f.scaling_lists) {
            for (int i = 0; i < 8; ++i) {
                const bool present = i % 3 == 0;
                w.flag(present);
                if (!present) continue;
                const int size = i < 6 ? 16 : 64;
                for (int j = 0; j < size; ++j) w.se(j == 0 ? 8 : (j % 2 ? -3 : 4));
            }
        }
    }
    w.ue(0);
    w.ue(f.poc_type);
    if (f.poc_type == 0) w.ue(2);
    if (f.poc_type == 1) {
        w.flag(false);
        w.se(-2);
        w.se(5);
        w.ue(f.poc_cycle);
        for (std::uint64_t i = 0; i < f.poc_cycle && i < 300; ++i) w.se(static_cast<std::int64_t>(i) - 3);
    }
    w.ue(1);
    w.flag(false);
    w.ue(f.width_mbs - 1);
    w.ue(f.height_units - 1);
    w.flag(f.frame_mbs_only);
    if (!f.frame_mbs_only) w.flag(false);
    w.flag(true);
    w.flag(f.crop);
    if (f.crop) {
        w.ue(f.left);
        w.ue(f.right);
        w.ue(f.top);
        w.ue(f.bottom);
    }
    w.flag(f.vui);
    if (f.vui) {
        w.flag(f.extended_sar);
        if (f.extended_sar) {
            w.bits(255, 8);
            w.bits(4, 16);
            w.bits(3, 16);
        }
        w.flag(f.overscan);
        if (f.overscan) w.flag(true);
        w.flag(f.signal_type);
        if (f.signal_type) {
            w.bits(5, 3);  // unspecified video format
            w.flag(f.full_range);
            w.flag(f.described);
            if (f.described && f.cut_in_vui) return w.nal(0x67);
            if (f.described) {
                w.bits(1, 8);
                w.bits(1, 8);
                w.bits(f.matrix, 8);
            }
        }
        w.flag(false);  // chroma_loc_info_present_flag, and the rest left out
    }
    return w.nal(0x67);
}

TEST(Sps, CropTable) {
    struct Case {
        const char* name;
        SpsFields fields;
        bool valid;
        std::uint32_t width, height, x, y;
        SpsColour colour = {};
    };
    SpsFields hd;
    hd.crop = true;
    hd.bottom = 4;
    SpsFields high = hd;
    high.profile = 100;
    high.scaling_lists = true;
    SpsFields poc1 = hd;
    poc1.poc_type = 1;
    poc1.poc_cycle = 3;
    SpsFields cap_ok = poc1;
    cap_ok.poc_cycle = 255;
    SpsFields cap_over = poc1;
    cap_over.poc_cycle = 256;
    SpsFields offset;
    offset.width_mbs = 80;
    offset.height_units = 45;
    offset.crop = true;
    offset.left = 4;
    offset.right = 2;
    offset.top = 1;
    offset.bottom = 3;
    SpsFields field = hd;
    field.frame_mbs_only = false;
    field.height_units = 34;
    field.bottom = 2;
    SpsFields no_crop;
    no_crop.width_mbs = 80;
    no_crop.height_units = 45;
    SpsFields swallowing = hd;
    swallowing.left = 480;
    swallowing.right = 480;
    SpsFields wrapping = hd;  // 2 * 2^31 wraps a 32-bit sum to 0
    wrapping.left = 0x80000000ull;
    SpsFields chroma444 = hd;
    chroma444.profile = 100;
    chroma444.chroma_format = 3;
    chroma444.right = 8;
    chroma444.bottom = 8;
    SpsFields vui709 = hd;  // what ffmpeg writes for a BT.709 full-range stream
    vui709.vui = vui709.signal_type = vui709.full_range = vui709.described = true;
    vui709.matrix = 1;
    SpsFields vui601 = high;
    vui601.vui = vui601.extended_sar = vui601.overscan = vui601.signal_type = vui601.described = true;
    vui601.matrix = 6;
    SpsFields range_only = offset;
    range_only.vui = range_only.signal_type = range_only.full_range = true;
    SpsFields cut_vui = hd;
    cut_vui.vui = cut_vui.signal_type = cut_vui.full_range = cut_vui.described = cut_vui.cut_in_vui = true;

    const Case cases[] = {
        {"1080p baseline", hd, true, 1920, 1080, 0, 0},
        {"high profile with scaling lists", high, true, 1920, 1080, 0, 0},
        {"poc type 1", poc1, true, 1920, 1080, 0, 0},
        {"poc cycle of 255", cap_ok, true, 1920, 1080, 0, 0},
        {"poc cycle of 256", cap_over, false, 0, 0, 0, 0},
        {"offsets on every side", offset, true, 1280 - 12, 720 - 8, 8, 2},
        {"field coding", field, true, 1920, 1088 - 8, 0, 0},
        {"no cropping", no_crop, true, 1280, 720, 0, 0},
        {"crop as wide as the picture", swallowing, false, 0, 0, 0, 0},
        {"crop that wraps 32 bits", wrapping, false, 0, 0, 0, 0},
        {"4:4:4 crops in single pixels", chroma444, true, 1912, 1080, 0, 0},
        {"VUI: BT.709, full range", vui709, true, 1920, 1080, 0, 0, {true, true, true, 1, 1, 1}},
        {"VUI after a SAR and overscan: BT.601, limited", vui601, true, 1920, 1080, 0, 0, {true, false, true, 1, 1, 6}},
        {"VUI: full range, no colour description", range_only, true, 1280 - 12, 720 - 8, 8, 2, {true, true}},
        {"VUI cut short keeps the crop", cut_vui, true, 1920, 1080, 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes nal = make_sps(c.fields);
        const SpsCrop crop = parse_sps_crop(nal.data(), nal.size());
        EXPECT_EQ(crop.valid, c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(crop.width, c.width);
        EXPECT_EQ(crop.height, c.height);
        EXPECT_EQ(crop.x, c.x);
        EXPECT_EQ(crop.y, c.y);
        EXPECT_EQ(crop.colour, c.colour);
    }
}

TEST(Sps, ShortTruncatedAndEscapedInput) {
    const Bytes seven{0x67, 66, 0, 40, 0xF4, 0x03, 0xC0};
    EXPECT_FALSE(parse_sps_crop(seven.data(), seven.size()).valid);
    SpsFields cropped;
    cropped.crop = true;
    cropped.top = 200;
    cropped.bottom = 200;
    Bytes full = make_sps(cropped);
    ASSERT_TRUE(parse_sps_crop(full.data(), full.size()).valid);
    full.resize(full.size() - 4);
    EXPECT_FALSE(parse_sps_crop(full.data(), full.size()).valid);
    // 40 leading zero bits: not an Exp-Golomb number.
    const Bytes zeros{0x67, 66, 0, 40, 0, 0, 0, 0, 0, 0x80};
    EXPECT_FALSE(parse_sps_crop(zeros.data(), zeros.size()).valid);

    const Bytes escaped{0, 0, 3, 1, 7, 0, 0, 3, 0, 0, 3};
    EXPECT_EQ(strip_emulation_prevention(escaped.data(), escaped.size()), (Bytes{0, 0, 1, 7, 0, 0, 0, 0}));
}

TEST(Sps, FirstSpsOfAnAccessUnitAndTheTracker) {
    SpsFields big;
    big.crop = true;
    big.bottom = 4;
    SpsFields small;
    small.width_mbs = 80;
    small.height_units = 45;
    const Bytes aud{0x09, 0xF0};
    const Bytes pps{0x68, 0xCE, 0x38, 0x80};
    const Bytes idr(30, 0x65);
    auto access_unit = [&](const Bytes& sps) {
        Bytes au{0, 0, 1};
        au.insert(au.end(), aud.begin(), aud.end());
        au.insert(au.end(), {0, 0, 0, 1});
        au.insert(au.end(), sps.begin(), sps.end());
        au.insert(au.end(), {0, 0, 1});
        au.insert(au.end(), pps.begin(), pps.end());
        au.insert(au.end(), {0, 0, 0, 1});
        au.insert(au.end(), idr.begin(), idr.end());
        return au;
    };
    const Bytes big_sps = make_sps(big);
    const Bytes big_au = access_unit(big_sps);
    const auto found = first_sps(big_au.data(), big_au.size());
    EXPECT_EQ(Bytes(found.begin(), found.end()), big_sps);

    SpsTracker tracker;
    EXPECT_FALSE(tracker.observe(big_au.data(), big_au.size(), false));  // not a key frame
    EXPECT_FALSE(tracker.known());
    EXPECT_TRUE(tracker.observe(big_au.data(), big_au.size(), true));
    EXPECT_EQ(tracker.crop().height, 1080u);
    EXPECT_FALSE(tracker.observe(big_au.data(), big_au.size(), true));  // same size
    const Bytes small_au = access_unit(make_sps(small));
    EXPECT_TRUE(tracker.observe(small_au.data(), small_au.size(), true));  // the stream changed size
    EXPECT_EQ(tracker.crop().width, 1280u);
    EXPECT_EQ(tracker.crop().height, 720u);

    // Pictures of the old size still coming out keep the old crop; a decoder
    // may give the coded size or the cropped one.
    struct Lookup {
        std::uint32_t width, height;
        std::uint32_t crop_width, crop_height;  // 0: no crop fits
    };
    const Lookup lookups[] = {
        {1920, 1088, 1920, 1080}, {1920, 1080, 1920, 1080}, {1280, 720, 1280, 720},
        {1280, 736, 0, 0},        {640, 368, 0, 0},         {1904, 1088, 0, 0},
    };
    for (const Lookup& l : lookups) {
        SCOPED_TRACE(std::to_string(l.width) + "x" + std::to_string(l.height));
        const SpsCrop* crop = tracker.crop_for(l.width, l.height);
        if (l.crop_width == 0) {
            EXPECT_EQ(crop, nullptr);
            continue;
        }
        ASSERT_NE(crop, nullptr);
        EXPECT_EQ(crop->width, l.crop_width);
        EXPECT_EQ(crop->height, l.crop_height);
    }
    EXPECT_FALSE(tracker.observe(big_au.data(), big_au.size(), true)) << "a size seen before, with the same crop";
    EXPECT_EQ(tracker.crop().width, 1920u) << "the latest crop follows the stream";
}

TEST(Sps, DeclaredColourSpace) {
    struct Case {
        SpsColour colour;
        YuvSpace space;
    };
    const Case cases[] = {
        {{}, {false, false}},
        {{true, false, true, 1, 1, 1}, {true, false}},
        {{true, true, true, 1, 1, 1}, {true, true}},
        {{true, true, true, 6, 6, 6}, {false, true}},
        {{true, false, true, 5, 5, 5}, {false, false}},
        {{true, true, false}, {false, true}},
        {{false, false, true, 1, 1, 1}, {true, false}},
    };
    for (const Case& c : cases) EXPECT_EQ(declared_space(c.colour), c.space);

    // The SPS x264 wrote for a 640x360 BT.709 full-range stream (tests/data).
    const Bytes x264{0x67, 0x64, 0x00, 0x1e, 0xac, 0xb4, 0x05, 0x01, 0x7f, 0xcb, 0x37, 0x01, 0x01, 0x01,
                     0x40, 0x00, 0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0f, 0x23, 0xc5, 0x8b, 0xa8};
    const SpsCrop crop = parse_sps_crop(x264.data(), x264.size());
    ASSERT_TRUE(crop.valid);
    EXPECT_EQ(crop.width, 640u);
    EXPECT_EQ(crop.height, 360u);
    EXPECT_EQ(declared_space(crop.colour), (YuvSpace{true, true}));
}

TEST(Sps, VisibleArea) {
    struct Case {
        PixelArea preferred;
        std::uint32_t cw, ch;
        PixelArea expected;
    };
    const Case cases[] = {
        {{0, 0, 1920, 1080}, 1920, 1088, {0, 0, 1920, 1080}},
        {{8, 2, 1920, 1080}, 1920, 1088, {8, 2, 1912, 1080}},
        {{0, 0, 0, 0}, 1280, 720, {0, 0, 1280, 720}},
        {{4000, 0, 16, 16}, 1280, 720, {0, 0, 16, 16}},
    };
    for (const auto& c : cases) EXPECT_EQ(visible_area(c.preferred, c.cw, c.ch), c.expected);
}

// What a decoded picture's buffer must hold: a shorter one is dropped.
TEST(Sps, BufferANv12PictureNeeds) {
    struct Case {
        PixelArea area;
        std::uint32_t coded_height, pitch;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {{0, 0, 1920, 1080}, 1088, 1920, (1088 + 540) * 1920ull},  // a 1080-line picture coded as 1088
        {{0, 0, 600, 340}, 352, 640, (352 + 170) * 640ull},
        {{8, 3, 16, 5}, 16, 32, (16 + 4) * 32ull},  // an odd last line still needs its chroma row
        {{0, 0, 0, 0}, 0, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(nv12_bytes_needed(c.area, c.coded_height, c.pitch), c.bytes);
}

// A picture that comes out several units late is timed from its own unit.
TEST(SubmitTimes, PicturesAreTimedFromTheirOwnUnit) {
    SubmitTimes times;
    for (std::uint64_t n = 0; n < 10; ++n) times.add(1000 + n, static_cast<std::int64_t>(100 * n));
    EXPECT_EQ(times.take(1000), 0) << "the oldest unit's picture, seven units late";
    EXPECT_EQ(times.take(1003), 300) << "units whose pictures never came are passed over";
    EXPECT_EQ(times.take(1001), std::nullopt) << "passed over and forgotten";
    EXPECT_EQ(times.take(1004), 400);
    EXPECT_EQ(times.take(5555), std::nullopt) << "a time stamp never handed over";
    EXPECT_EQ(times.take(1009), 900) << "the unknown time stamp forgot nothing";

    // Only the newest units are kept when pictures stop coming back.
    for (std::uint64_t n = 0; n < SubmitTimes::capacity + 5; ++n) times.add(n, static_cast<std::int64_t>(n));
    EXPECT_EQ(times.take(4), std::nullopt);
    EXPECT_EQ(times.take(5), 5);
    times.clear();
    EXPECT_EQ(times.take(6), std::nullopt);
}

}  // namespace
}  // namespace qv::kernel
