#pragma once
// The host's screen as the viewer's window shows it: a test window of two
// known colours on the host's screen, found again in a picture of the
// viewer window's surface, block by block.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "qv/testing/window_picture.hpp"
#include "test_window.hpp"

namespace qv::testing::screen_in_picture {

using qv::kernel::test::Colour;

constexpr Colour left_colour{200, 40, 40};
constexpr Colour right_colour{30, 90, 220};
// Each 8x8 block's mean may stray this far per channel from the colour on
// screen. Flat areas survive encoding, scaling and decoding almost unchanged,
// but the colour round trip of this kernel moves the saturated red by about
// 15 (200,40,40 comes back near 213,55,38); red and blue lie over 150 apart.
constexpr int block_tolerance = 24;
// Blocks that may differ: a console caption can sit above the test window.
constexpr double blocks_off_allowed = 0.03;

// How the host's screen lies in the viewer's picture: the area of the
// screen's rectangle `on_screen` (screen pixels) in the viewer window's
// surface picture, the picture letterboxed into the client area.
struct Mapping {
    double scale = 0;
    double x0 = 0, y0 = 0;  // the screen's origin in the surface picture
};

inline Mapping picture_mapping(HWND viewer, int screen_width, int screen_height) {
    RECT window{};
    RECT client{};
    GetWindowRect(viewer, &window);
    GetClientRect(viewer, &client);
    POINT origin{0, 0};
    ClientToScreen(viewer, &origin);
    const double cw = client.right;
    const double ch = client.bottom;
    const double scale = std::min(cw / screen_width, ch / screen_height);
    return {scale, origin.x - window.left + (cw - screen_width * scale) / 2,
            origin.y - window.top + (ch - screen_height * scale) / 2};
}

struct Comparison {
    int blocks = 0;
    int off = 0;
    double psnr = 0;
    std::string first_miss;
    bool matches() const { return blocks > 0 && off <= blocks * blocks_off_allowed; }
};

// The test window's two halves, as the viewer shows them: 8x8 blocks inside
// each half (a tenth of the half's size away from its edges) compared with
// the colour on screen.
inline Comparison compare(const qv::testing::Picture& picture, const Mapping& map, RECT on_screen) {
    Comparison result;
    double squared = 0;
    long samples = 0;
    const int half = (on_screen.right - on_screen.left) / 2;
    for (int side = 0; side < 2; ++side) {
        const Colour expected = side == 0 ? left_colour : right_colour;
        const double left = on_screen.left + side * half;
        const double margin_x = half * 0.1;
        const double margin_y = (on_screen.bottom - on_screen.top) * 0.1;
        const int x_from = static_cast<int>(map.x0 + (left + margin_x) * map.scale);
        const int x_to = static_cast<int>(map.x0 + (left + half - margin_x) * map.scale);
        const int y_from = static_cast<int>(map.y0 + (on_screen.top + margin_y) * map.scale);
        const int y_to = static_cast<int>(map.y0 + (on_screen.bottom - margin_y) * map.scale);
        for (int by = y_from; by + 8 <= y_to && by + 8 <= picture.height; by += 8) {
            for (int bx = x_from; bx + 8 <= x_to && bx + 8 <= picture.width; bx += 8) {
                long sum[3] = {};
                for (int y = by; y < by + 8; ++y) {
                    for (int x = bx; x < bx + 8; ++x) {
                        const std::uint32_t p = picture.at(x, y);
                        const int rgb[3] = {static_cast<int>(p >> 16 & 0xFF), static_cast<int>(p >> 8 & 0xFF),
                                            static_cast<int>(p & 0xFF)};
                        const int want[3] = {expected.r, expected.g, expected.b};
                        for (int c = 0; c < 3; ++c) {
                            sum[c] += rgb[c];
                            squared += double(rgb[c] - want[c]) * (rgb[c] - want[c]);
                        }
                        samples += 3;
                    }
                }
                ++result.blocks;
                const int mean[3] = {static_cast<int>(sum[0] / 64), static_cast<int>(sum[1] / 64),
                                     static_cast<int>(sum[2] / 64)};
                if (std::abs(mean[0] - expected.r) > block_tolerance ||
                    std::abs(mean[1] - expected.g) > block_tolerance ||
                    std::abs(mean[2] - expected.b) > block_tolerance) {
                    if (result.off++ == 0) {
                        result.first_miss = fmt::format("block {},{}: {} {} {}", bx, by, mean[0], mean[1], mean[2]);
                    }
                }
            }
        }
    }
    const double mse = samples == 0 ? 0 : squared / samples;
    result.psnr = mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
    return result;
}

// Pictures of `window`'s surface until one shows the test window at `known`
// on a screen of `screen_width` x `screen_height` (pumping this thread's
// messages meanwhile), at most `limit`: the last picture and its comparison.
struct Watched {
    bool shown = false;
    Comparison seen;
    qv::testing::Picture picture;
};
inline Watched watch_for_screen(HWND window, RECT known, int screen_width, int screen_height,
                                std::chrono::milliseconds limit) {
    Watched watched;
    watched.shown = qv::kernel::test::pump_until(
        [&] {
            watched.picture = qv::testing::capture_window_surface(window);
            if (watched.picture.pixels.empty()) return false;
            watched.seen = compare(watched.picture, picture_mapping(window, screen_width, screen_height), known);
            return watched.seen.matches();
        },
        limit);
    return watched;
}

}  // namespace qv::testing::screen_in_picture
