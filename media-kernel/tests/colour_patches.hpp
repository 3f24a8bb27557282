#pragma once
// A picture of flat colour patches for the colour round-trip tests: each
// patch covers whole 16x16 macroblocks, and only its interior is measured, so
// neither chroma subsampling nor deblocking at the patch edges blurs what is
// read back.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace qv::kernel::pictures {

struct Rgb {
    int r;
    int g;
    int b;
};

struct NamedColour {
    const char* name;
    Rgb rgb;
};

// Primaries and their mixes, greys from black to white, and colours a desktop
// shows large areas of (a skin tone, the saturated red and blue of the
// programs' picture tests).
inline constexpr std::array<NamedColour, 14> colour_table{{
    {"red", {255, 0, 0}},
    {"green", {0, 255, 0}},
    {"blue", {0, 0, 255}},
    {"yellow", {255, 255, 0}},
    {"cyan", {0, 255, 255}},
    {"magenta", {255, 0, 255}},
    {"black", {0, 0, 0}},
    {"dark grey", {64, 64, 64}},
    {"mid grey", {128, 128, 128}},
    {"light grey", {192, 192, 192}},
    {"white", {255, 255, 255}},
    {"skin", {224, 172, 140}},
    {"test red", {200, 40, 40}},
    {"test blue", {30, 90, 220}},
}};

// How far a decoded channel may stray from its source: the two 8-bit
// conversions round twice each way and flat areas still pass a lossy codec.
inline constexpr int colour_tolerance = 6;

class ColourPatches {
public:
    static constexpr std::uint32_t patch = 64;   // four macroblocks a side
    static constexpr std::uint32_t margin = 16;  // measured area starts this far inside

    // The patches in rows across a `width` x `height` picture on a mid-grey
    // ground; the picture must hold every patch.
    ColourPatches(std::uint32_t width, std::uint32_t height)
        : width_(width), height_(height), bgra_(static_cast<std::size_t>(width) * height * 4) {
        for (std::size_t i = 0; i < bgra_.size(); i += 4) {
            bgra_[i] = bgra_[i + 1] = bgra_[i + 2] = 128;
            bgra_[i + 3] = 255;
        }
        for (std::size_t i = 0; i < colour_table.size(); ++i) {
            const Rgb c = colour_table[i].rgb;
            const auto [x0, y0] = origin(i);
            for (std::uint32_t y = y0; y < y0 + patch; ++y) {
                for (std::uint32_t x = x0; x < x0 + patch; ++x) {
                    std::uint8_t* p = &bgra_[(static_cast<std::size_t>(y) * width_ + x) * 4];
                    p[0] = static_cast<std::uint8_t>(c.b);
                    p[1] = static_cast<std::uint8_t>(c.g);
                    p[2] = static_cast<std::uint8_t>(c.r);
                }
            }
        }
    }

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint32_t stride() const { return width_ * 4; }
    const std::vector<std::uint8_t>& bgra() const { return bgra_; }

    // The mean colour of patch `i`'s interior in a decoded BGRA picture of
    // the same size, rows `stride` bytes apart.
    Rgb mean(std::size_t i, const std::uint8_t* decoded, std::uint32_t stride) const {
        const auto [x0, y0] = origin(i);
        long sum[3] = {};
        long count = 0;
        for (std::uint32_t y = y0 + margin; y < y0 + patch - margin; ++y) {
            for (std::uint32_t x = x0 + margin; x < x0 + patch - margin; ++x, ++count) {
                const std::uint8_t* p = decoded + static_cast<std::size_t>(y) * stride + x * 4;
                sum[0] += p[2];
                sum[1] += p[1];
                sum[2] += p[0];
            }
        }
        return {static_cast<int>((sum[0] + count / 2) / count), static_cast<int>((sum[1] + count / 2) / count),
                static_cast<int>((sum[2] + count / 2) / count)};
    }

    // The patches whose decoded mean strays beyond the tolerance, one line
    // each ("test red (200,40,40) -> (213,55,38)"); empty when all hold.
    std::string misses(const std::uint8_t* decoded, std::uint32_t stride) const {
        std::string out;
        for (std::size_t i = 0; i < colour_table.size(); ++i) {
            const Rgb want = colour_table[i].rgb;
            const Rgb got = mean(i, decoded, stride);
            if (std::abs(got.r - want.r) <= colour_tolerance && std::abs(got.g - want.g) <= colour_tolerance &&
                std::abs(got.b - want.b) <= colour_tolerance)
                continue;
            out += std::string(colour_table[i].name) + " " + text(want) + " -> " + text(got) + "\n";
        }
        return out;
    }

    static std::string text(Rgb c) {
        return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
    }

private:
    std::pair<std::uint32_t, std::uint32_t> origin(std::size_t i) const {
        const std::uint32_t per_row = (width_ - patch) / (patch + 32);
        const auto index = static_cast<std::uint32_t>(i);
        return {32 + (index % per_row) * (patch + 32), 32 + (index / per_row) * (patch + 32)};
    }

    std::uint32_t width_;
    std::uint32_t height_;
    std::vector<std::uint8_t> bgra_;
};

}  // namespace qv::kernel::pictures
