// The decoder's pure pieces: the SPS crop and colour description, the
// decoded picture's geometry and the submit times, checked against known values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "base/sps.hpp"
#include "bit_writer.hpp"
#include "decode/decode_geometry.hpp"
#include "decode/submit_times.hpp"

namespace qv::kernel {
namespace {

using bitstream::BitWriter;
using Bytes = std::vector<std::uint8_t>;

struct SpsFields {
    std::uint32_t profile = 66;
    std::uint32_t chroma_format = 1;
    bool separate_colour_planes = false;  // 4:4:4 only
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

// The profile ids whose SPS carries chroma_format_idc, bit depths and scaling
// matrices (the High profiles and their scalable, multiview and depth kin).
constexpr std::uint32_t profiles_with_chroma_fields[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};

bool has_chroma_fields(std::uint32_t profile) {
    return std::ranges::find(profiles_with_chroma_fields, profile) != std::end(profiles_with_chroma_fields);
}

Bytes make_sps(const SpsFields& f) {
    BitWriter w;
    w.bits(f.profile, 8);
    w.bits(0, 8);
    w.bits(40, 8);
    w.ue(0);
    if (has_chroma_fields(f.profile)) {
        w.ue(f.chroma_format);
        if (f.chroma_format == 3) w.flag(f.separate_colour_planes);
        w.ue(0);
        w.ue(0);
        w.flag(false);
        w.flag(f.scaling_lists);
        if (f.scaling_lists) {
            // 4:4:4 carries 12 lists: the last four are 8x8 lists of the chroma planes.
            const int lists = f.chroma_format == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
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

// Every profile id that carries the chroma fields, each with its scaling
// matrix (12 lists in 4:4:4), and a chroma format of its own: the crop is in
// the units that format sets. Profiles without those fields read none.
TEST(Sps, EachProfileWithChromaFieldsIsReadThroughItsScalingMatrix) {
    struct Case {
        std::uint32_t profile;
        std::uint32_t chroma_format;
        bool separate_planes;
        std::uint32_t width, height, x, y;  // of a crop of 2 left, 1 right, 3 top, 1 bottom
    };
    // The crop unit: 4:2:0 2x2, 4:2:2 2x1, monochrome and 4:4:4 1x1.
    const Case cases[] = {
        {100, 1, false, 1920 - 6, 1088 - 8, 4, 6},  {110, 2, false, 1920 - 6, 1088 - 4, 4, 3},
        {122, 0, false, 1920 - 3, 1088 - 4, 2, 3},  {244, 3, false, 1920 - 3, 1088 - 4, 2, 3},
        {44, 3, true, 1920 - 3, 1088 - 4, 2, 3},    {83, 1, false, 1920 - 6, 1088 - 8, 4, 6},
        {86, 2, false, 1920 - 6, 1088 - 4, 4, 3},   {118, 1, false, 1920 - 6, 1088 - 8, 4, 6},
        {128, 3, false, 1920 - 3, 1088 - 4, 2, 3},  {138, 0, false, 1920 - 3, 1088 - 4, 2, 3},
        {139, 1, false, 1920 - 6, 1088 - 8, 4, 6},  {134, 3, false, 1920 - 3, 1088 - 4, 2, 3},
        {135, 2, false, 1920 - 6, 1088 - 4, 4, 3},  {66, 1, false, 1920 - 6, 1088 - 8, 4, 6},
        {77, 1, false, 1920 - 6, 1088 - 8, 4, 6},   {88, 1, false, 1920 - 6, 1088 - 8, 4, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("profile " + std::to_string(c.profile) + ", chroma format " + std::to_string(c.chroma_format));
        SpsFields f;
        f.profile = c.profile;
        f.chroma_format = c.chroma_format;
        f.separate_colour_planes = c.separate_planes;
        f.scaling_lists = true;
        f.crop = true;
        f.left = 2;
        f.right = 1;
        f.top = 3;
        f.bottom = 1;
        f.vui = f.signal_type = f.full_range = f.described = true;
        f.matrix = 1;
        const Bytes nal = make_sps(f);
        const SpsCrop crop = parse_sps_crop(nal.data(), nal.size());
        ASSERT_TRUE(crop.valid);
        EXPECT_EQ(crop.width, c.width);
        EXPECT_EQ(crop.height, c.height);
        EXPECT_EQ(crop.x, c.x);
        EXPECT_EQ(crop.y, c.y);
        EXPECT_EQ(crop.colour, (SpsColour{true, true, true, 1, 1, 1})) << "the VUI after the fields is found";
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

// A buffer shorter than its picture drops the picture: every drop counts, the
// first alone is logged; a picture that fits, even exactly, is converted.
TEST(Sps, PicturesInShortBuffersAreDroppedCountedAndLoggedOnce) {
    using Verdict = ShortBufferDrops::Verdict;
    struct Step {
        std::uint64_t needed, length;
        Verdict verdict;
        std::uint64_t dropped;
    };
    const Step steps[] = {
        {(1088 + 540) * 1920ull, (1088 + 540) * 1920ull, Verdict::convert, 0},
        {(1088 + 540) * 1920ull, 1920ull * 1080 * 3 / 2, Verdict::drop_and_log, 1},
        {101, 100, Verdict::drop, 2},
        {100, 4096, Verdict::convert, 2},
        {4097, 4096, Verdict::drop, 3},
    };
    ShortBufferDrops drops;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.needed) + " of " + std::to_string(step.length));
        EXPECT_EQ(drops.judge(step.needed, step.length), step.verdict);
        EXPECT_EQ(drops.dropped(), step.dropped);
    }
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
