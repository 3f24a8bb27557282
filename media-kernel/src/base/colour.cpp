/*
 * Converts BGRA pictures to NV12 or I420 for encoding, and decoded 4:2:0 planes back to BGRA. The
 * forward side computes each luma and chroma byte directly from fixed BT.601 weights, taking
 * chroma from the average of a 2x2 block. The inverse side picks one of four table sets by matrix
 * and range, then adds looked-up terms and clamps the sums. The table sets are built on first use
 * and are the only shared state. Buffer sizes are not checked on the forward side, so callers must
 * supply enough room.
 */
#include "base/colour.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace qv::kernel {
namespace {

// BT.601 limited range, scaled by 256. Each chroma row sums to 0 so that
// greys keep U = V = 128, and the extremes land exactly on 16..235 / 16..240
// without clamping.
constexpr int y_r = 66, y_g = 129, y_b = 25;
constexpr int u_r = -38, u_g = -74, u_b = 112;
constexpr int v_r = 112, v_g = -94, v_b = -18;

struct Rgb {
    int b = 0;
    int g = 0;
    int r = 0;
};

// Widening to size_t before multiplying keeps large offsets from wrapping at 32 bits. The address
// is not checked against the picture's size, so callers must keep x and y inside it.
const std::uint8_t* pixel(const BgraView& s, std::uint32_t x, std::uint32_t y) {
    return s.pixels + static_cast<std::size_t>(y) * s.stride + static_cast<std::size_t>(x) * 4;
}

// The average of four pixels, as (sum) >> 2.
Rgb average4(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c, const std::uint8_t* d) {
    // Alpha is ignored and the shift drops the remainder: samples 1, 2, 2, 2 sum to 7 and give 1.
    return {(a[0] + b[0] + c[0] + d[0]) >> 2, (a[1] + b[1] + c[1] + d[1]) >> 2, (a[2] + b[2] + c[2] + d[2]) >> 2};
}

// The inverse conversions, scaled by 256, as tables: five lookups and three
// additions per pixel. Limited range stretches Y from 16..235 and U, V from
// 16..240; full range takes them as they are.
struct InverseTables {
    // Entries need 16 bits because they leave the byte range in both directions: with
    // bt709_limited, u_to_blue runs from -270 at U = 0 to 268 at U = 255.
    std::array<std::int16_t, 256> luma{};
    std::array<std::int16_t, 256> v_to_red{};
    std::array<std::int16_t, 256> u_to_green{};
    std::array<std::int16_t, 256> v_to_green{};
    std::array<std::int16_t, 256> u_to_blue{};
};

struct InverseCoefficients {
    int luma;  // per step of Y above black
    int black;
    int v_red, u_green, v_green, u_blue;
};

// BT.601: R = Y + 1.402 V', G = Y - 0.344 U' - 0.714 V', B = Y + 1.772 U';
// BT.709: R = Y + 1.575 V', G = Y - 0.187 U' - 0.468 V', B = Y + 1.856 U';
// limited range scales Y by 255/219 and U', V' by 255/224 as well.
constexpr InverseCoefficients bt601_limited{298, 16, 409, -100, -208, 516};
constexpr InverseCoefficients bt709_limited{298, 16, 459, -55, -136, 541};
constexpr InverseCoefficients bt601_full{256, 0, 359, -88, -183, 454};
constexpr InverseCoefficients bt709_full{256, 0, 403, -48, -120, 475};

// Adding 128, half of the scale, before the shift rounds to the nearest integer. For example, a
// coefficient of -208 one step above 128 gives (-208 + 128) >> 8 = -1, while -100 gives 28 >> 8 =
// 0.
InverseTables make_tables(const InverseCoefficients& k) {
    InverseTables t;
    for (int v = 0; v < 256; ++v) {
        // >> on a negative int is arithmetic with GCC: rounds towards minus infinity.
        t.luma[v] = static_cast<std::int16_t>((k.luma * (v - k.black) + 128) >> 8);
        t.v_to_red[v] = static_cast<std::int16_t>((k.v_red * (v - 128) + 128) >> 8);
        t.u_to_green[v] = static_cast<std::int16_t>((k.u_green * (v - 128) + 128) >> 8);
        t.v_to_green[v] = static_cast<std::int16_t>((k.v_green * (v - 128) + 128) >> 8);
        t.u_to_blue[v] = static_cast<std::int16_t>((k.u_blue * (v - 128) + 128) >> 8);
    }
    return t;
}

const InverseTables& inverse_tables(YuvSpace space) {
    // The order must match the index below, where full range adds 2 and BT.709 adds 1: full-range
    // BT.709 is entry 3. Being a function-local static, the array is initialised once even when
    // several threads arrive together.
    static const std::array<InverseTables, 4> tables = {make_tables(bt601_limited), make_tables(bt709_limited),
                                                        make_tables(bt601_full), make_tables(bt709_full)};
    return tables[(space.full_range ? 2 : 0) + (space.bt709 ? 1 : 0)];
}

std::uint8_t clamp_byte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

}  // namespace

// White gives (220 * 255 + 128) >> 8 = 219, plus 16 = 235; black gives 16. The cast therefore
// loses nothing as long as each input is within 0..255. Arguments come in the pixel's byte order,
// blue first.
std::uint8_t bt601_luma(int b, int g, int r) {
    return static_cast<std::uint8_t>(((y_r * r + y_g * g + y_b * b + 128) >> 8) + 16);
}
// Pure blue gives (112 * 255 + 128) >> 8 = 112, so U = 240. Pure yellow gives -112, so U = 16.
std::uint8_t bt601_u(int b, int g, int r) {
    return static_cast<std::uint8_t>(((u_r * r + u_g * g + u_b * b + 128) >> 8) + 128);
}
std::uint8_t bt601_v(int b, int g, int r) {
    return static_cast<std::uint8_t>(((v_r * r + v_g * g + v_b * b + 128) >> 8) + 128);
}

void bgra_to_nv12(const BgraView& source, std::uint8_t* nv12, std::uint32_t ew, std::uint32_t eh) {
    // Clearing the lowest bit makes the source size even, so each 2x2 block read for chroma lies
    // wholly inside the source.
    const std::uint32_t w = std::min(source.width & ~1u, ew);
    const std::uint32_t h = std::min(source.height & ~1u, eh);
    const std::size_t luma_size = static_cast<std::size_t>(ew) * eh;
    std::uint8_t* chroma = nv12 + luma_size;
    // Y = 16 with U = V = 128 is limited-range black. The fill has to precede the loops, which
    // overwrite only the part the source covers; it is skipped when the source covers the whole
    // target.
    if (w < ew || h < eh) {
        std::memset(nv12, 16, luma_size);
        std::memset(chroma, 128, luma_size / 2);
    }
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* p = pixel(source, 0, y);
        std::uint8_t* out = nv12 + static_cast<std::size_t>(y) * ew;
        for (std::uint32_t x = 0; x < w; ++x, p += 4) out[x] = bt601_luma(p[0], p[1], p[2]);
    }
    // One chroma row serves two source rows and is ew bytes long, as U and V alternate in it. The
    // source pointers advance 8 bytes, two pixels, for each U/V pair.
    for (std::uint32_t j = 0; j < h / 2; ++j) {
        const std::uint8_t* top = pixel(source, 0, 2 * j);
        const std::uint8_t* bottom = pixel(source, 0, 2 * j + 1);
        std::uint8_t* out = chroma + static_cast<std::size_t>(j) * ew;
        for (std::uint32_t i = 0; i < w / 2; ++i, top += 8, bottom += 8) {
            const Rgb c = average4(top, top + 4, bottom, bottom + 4);
            out[2 * i] = bt601_u(c.b, c.g, c.r);
            out[2 * i + 1] = bt601_v(c.b, c.g, c.r);
        }
    }
}

// With an empty source or target it returns before writing, leaving the buffer as it was. Luma
// averages every source pixel in its box, while chroma reads just four pixels per sample whatever
// the scale.
void bgra_to_nv12_scaled(const BgraView& source, std::uint8_t* nv12, std::uint32_t ew, std::uint32_t eh) {
    const std::uint64_t w = source.width & ~1u;
    const std::uint64_t h = source.height & ~1u;
    if (w == 0 || h == 0 || ew == 0 || eh == 0) return;
    for (std::uint32_t r = 0; r < eh; ++r) {
        std::uint64_t y0 = h * r / eh;
        // Neighbouring boxes meet without gaps when shrinking: 1080 rows to 720 gives rows 0..1,
        // 1..3, 3..4, with the end excluded. The lower bound y0 + 1 keeps a box from being empty
        // when the target is larger than the source, so n below is never 0.
        std::uint64_t y1 = std::min(std::max(h * (r + 1) / eh, y0 + 1), h);
        for (std::uint32_t c = 0; c < ew; ++c) {
            std::uint64_t x0 = w * c / ew;
            std::uint64_t x1 = std::min(std::max(w * (c + 1) / ew, x0 + 1), w);
            std::uint64_t sb = 0, sg = 0, sr = 0;
            for (std::uint64_t y = y0; y < y1; ++y) {
                const std::uint8_t* p = pixel(source, static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y));
                for (std::uint64_t x = x0; x < x1; ++x, p += 4) {
                    sb += p[0];
                    sg += p[1];
                    sr += p[2];
                }
            }
            const std::uint64_t n = (y1 - y0) * (x1 - x0);
            nv12[static_cast<std::size_t>(r) * ew + c] =
                bt601_luma(static_cast<int>(sb / n), static_cast<int>(sg / n), static_cast<int>(sr / n));
        }
    }
    std::uint8_t* chroma = nv12 + static_cast<std::size_t>(ew) * eh;
    for (std::uint32_t j = 0; j < eh / 2; ++j) {
        // The sample sits at the source position of the upper luma row of its pair: for 1080 rows
        // to 720, j = 1 reads rows 3 and 4. On the last source row sy2 repeats sy, so nothing is
        // read beyond the picture.
        const std::uint64_t sy = std::min<std::uint64_t>(2ull * j * h / eh, h - 1);
        const std::uint64_t sy2 = sy + 1 < h ? sy + 1 : sy;
        for (std::uint32_t i = 0; i < ew / 2; ++i) {
            const std::uint64_t sx = std::min<std::uint64_t>(2ull * i * w / ew, w - 1);
            const std::uint64_t sx2 = sx + 1 < w ? sx + 1 : sx;
            auto at = [&](std::uint64_t x, std::uint64_t y) {
                return pixel(source, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
            };
            const Rgb avg = average4(at(sx, sy), at(sx2, sy), at(sx, sy2), at(sx2, sy2));
            chroma[static_cast<std::size_t>(j) * ew + 2 * i] = bt601_u(avg.b, avg.g, avg.r);
            chroma[static_cast<std::size_t>(j) * ew + 2 * i + 1] = bt601_v(avg.b, avg.g, avg.r);
        }
    }
}

// Rows are packed without padding at the even size, not the source's own. A 5x3 source is written
// as 4x2: 8 luma bytes, U from offset 8, V from offset 10, 12 bytes in all.
void bgra_to_i420(const BgraView& source, std::uint8_t* i420) {
    const std::uint32_t w = source.width & ~1u;
    const std::uint32_t h = source.height & ~1u;
    const std::size_t luma_size = static_cast<std::size_t>(w) * h;
    std::uint8_t* u_plane = i420 + luma_size;
    std::uint8_t* v_plane = u_plane + luma_size / 4;
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* p = pixel(source, 0, y);
        std::uint8_t* out = i420 + static_cast<std::size_t>(y) * w;
        for (std::uint32_t x = 0; x < w; ++x, p += 4) out[x] = bt601_luma(p[0], p[1], p[2]);
    }
    for (std::uint32_t j = 0; j < h / 2; ++j) {
        const std::uint8_t* top = pixel(source, 0, 2 * j);
        const std::uint8_t* bottom = pixel(source, 0, 2 * j + 1);
        std::uint8_t* u = u_plane + static_cast<std::size_t>(j) * (w / 2);
        std::uint8_t* v = v_plane + static_cast<std::size_t>(j) * (w / 2);
        for (std::uint32_t i = 0; i < w / 2; ++i, top += 8, bottom += 8) {
            const Rgb c = average4(top, top + 4, bottom, bottom + 4);
            u[i] = bt601_u(c.b, c.g, c.r);
            v[i] = bt601_v(c.b, c.g, c.r);
        }
    }
}

namespace {

// One 4:2:0 picture to BGRA: the chroma sample of column c lies at
// (c / 2) * chroma_step in its row of the U and of the V plane.
void yuv420_to_bgra(const std::uint8_t* y_plane, const std::uint8_t* u_plane, const std::uint8_t* v_plane,
                    std::uint32_t chroma_step, std::uint32_t width, std::uint32_t height, std::uint32_t y_pitch,
                    std::uint32_t uv_pitch, std::vector<std::uint8_t>& out, YuvSpace space) {
    const InverseTables& t = inverse_tables(space);
    // Resizing may move the storage, so row pointers are taken from out.data() only afterwards.
    out.resize(static_cast<std::size_t>(width) * height * 4);
    for (std::uint32_t r = 0; r < height; ++r) {
        const std::uint8_t* ys = y_plane + static_cast<std::size_t>(r) * y_pitch;
        // Two picture rows share a chroma row. An odd height still reads one for its last row, so
        // the planes must hold (height + 1) / 2 chroma rows.
        const std::uint8_t* us = u_plane + static_cast<std::size_t>(r / 2) * uv_pitch;
        const std::uint8_t* vs = v_plane + static_cast<std::size_t>(r / 2) * uv_pitch;
        std::uint8_t* o = out.data() + static_cast<std::size_t>(r) * width * 4;
        for (std::uint32_t c = 0; c < width; c += 2) {
            const int u = us[(c / 2) * chroma_step];
            const int v = vs[(c / 2) * chroma_step];
            const int blue = t.u_to_blue[u];
            const int green = t.u_to_green[u] + t.v_to_green[v];
            const int red = t.v_to_red[v];
            // With an odd width the last chroma sample covers one pixel. Writing two there would
            // spill into the next row, or past the end of out on the last row.
            const std::uint32_t pair = std::min<std::uint32_t>(2, width - c);
            for (std::uint32_t k = 0; k < pair; ++k, o += 4) {
                const int luma = t.luma[ys[c + k]];
                // Sums can leave the byte range even for ordinary colours. Pure red encodes to Y
                // 82, U 90, V 240; read back as limited BT.601 it gives red 77 + 179 = 256,
                // clamped to 255, green 77 + 15 - 91 = 1 and blue 77 - 77 = 0.
                o[0] = clamp_byte(luma + blue);
                o[1] = clamp_byte(luma + green);
                o[2] = clamp_byte(luma + red);
                o[3] = 255;
            }
        }
    }
}

}  // namespace

void nv12_to_bgra(const std::uint8_t* y_plane, const std::uint8_t* uv_plane, std::uint32_t width, std::uint32_t height,
                  std::uint32_t y_pitch, std::uint32_t uv_pitch, std::vector<std::uint8_t>& out, YuvSpace space) {
    // V starts one byte after U and both advance by two, which walks the interleaved plane.
    yuv420_to_bgra(y_plane, uv_plane, uv_plane + 1, 2, width, height, y_pitch, uv_pitch, out, space);
}

void i420_to_bgra(const std::uint8_t* y_plane, const std::uint8_t* u_plane, const std::uint8_t* v_plane,
                  std::uint32_t width, std::uint32_t height, std::uint32_t y_pitch, std::uint32_t uv_pitch,
                  std::vector<std::uint8_t>& out, YuvSpace space) {
    yuv420_to_bgra(y_plane, u_plane, v_plane, 1, width, height, y_pitch, uv_pitch, out, space);
}

}  // namespace qv::kernel
