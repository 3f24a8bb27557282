#pragma once
// Synthetic desktop pictures for the codec tests and the bench: a static
// background with panels, a window that moves a few pixels per frame, and a
// text area whose lines scroll up.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qv::kernel::pictures {

class DesktopPicture {
public:
    DesktopPicture(std::uint32_t width, std::uint32_t height)
        : width_(width), height_(height), bgra_(static_cast<std::size_t>(width) * height * 4) {}

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint32_t stride() const { return width_ * 4; }
    const std::vector<std::uint8_t>& bgra() const { return bgra_; }

    // Draws frame `n`.
    const std::vector<std::uint8_t>& render(std::uint32_t n) {
        // Background: a soft vertical gradient with a task bar.
        for (std::uint32_t y = 0; y < height_; ++y) {
            const auto shade = static_cast<std::uint8_t>(90 + 60 * y / std::max(1u, height_));
            fill(0, y, width_, 1, shade, static_cast<std::uint8_t>(shade / 2 + 40), 40);
        }
        fill(0, height_ - height_ / 20, width_, height_ / 20, 48, 48, 48);
        // A static panel with fixed "icons".
        for (std::uint32_t i = 0; i < 6; ++i)
            fill(width_ / 40, height_ / 12 + i * height_ / 8, height_ / 14, height_ / 14,
                 static_cast<std::uint8_t>(40 * i), 160, 220);
        // A text editor whose lines scroll up by 2 pixels per frame.
        const std::uint32_t tx = width_ / 6, ty = height_ / 10, tw = width_ / 2, th = height_ * 6 / 10;
        fill(tx, ty, tw, th, 250, 250, 250);
        text_lines(tx + 6, ty + 4, tw - 12, th - 8, n * 2);
        // A window moving diagonally, with a title bar and its own text.
        const std::uint32_t ww = width_ / 3, wh = height_ / 3;
        const std::uint32_t travel_x = width_ - ww, travel_y = height_ - wh - height_ / 20;
        const std::uint32_t wx = (n * 7) % std::max(1u, travel_x), wy = (n * 3) % std::max(1u, travel_y);
        fill(wx, wy, ww, wh, 235, 235, 235);
        fill(wx, wy, ww, std::max(2u, wh / 10), 200, 120, 30);
        text_lines(wx + 8, wy + wh / 10 + 6, ww - 16, wh - wh / 10 - 12, 0);
        return bgra_;
    }

private:
    void fill(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g,
              std::uint8_t r) {
        const std::uint32_t x1 = std::min(width_, x + w), y1 = std::min(height_, y + h);
        for (std::uint32_t row = y; row < y1; ++row) {
            std::uint8_t* p = &bgra_[(static_cast<std::size_t>(row) * width_ + x) * 4];
            for (std::uint32_t col = x; col < x1; ++col, p += 4) {
                p[0] = b;
                p[1] = g;
                p[2] = r;
                p[3] = 255;
            }
        }
    }

    // Dark glyph-like strokes on 14-pixel lines; `scroll` moves them up.
    void text_lines(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t scroll) {
        constexpr std::uint32_t line = 14, glyph = 7;
        for (std::uint32_t row = 0; row < h; ++row) {
            const std::uint32_t virtual_row = row + scroll;
            const std::uint32_t line_index = virtual_row / line, in_line = virtual_row % line;
            if (in_line < 3 || in_line > 11) continue;
            const std::uint32_t line_length = w * (5 + (line_index * 7) % 5) / 10;
            for (std::uint32_t col = 0; col < line_length; ++col) {
                const std::uint32_t g = col / glyph, in_glyph = col % glyph;
                const std::uint32_t seed = (line_index * 131 + g * 29) % 97;
                if (seed % 11 == 0 || in_glyph == 6) continue;  // spaces and letter gaps
                const bool stroke = ((seed >> (in_glyph % 4)) & 1u) != 0 || (in_line + in_glyph + seed) % 5 == 0;
                if (!stroke) continue;
                std::uint8_t* p = &bgra_[((static_cast<std::size_t>(y) + row) * width_ + x + col) * 4];
                p[0] = 30;
                p[1] = 30;
                p[2] = 30;
            }
        }
    }

    std::uint32_t width_;
    std::uint32_t height_;
    std::vector<std::uint8_t> bgra_;
};

// Peak signal-to-noise ratio of two 8-bit planes, in dB (99 for identical).
inline double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) {
    double squared = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        squared += d * d;
    }
    if (squared == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(count) / squared);
}

// PSNR over the B, G, R bytes of two BGRA pictures of the same size, the
// second packed at width * 4.
inline double bgra_psnr(const std::uint8_t* a, std::uint32_t a_stride, const std::uint8_t* b, std::uint32_t width,
                        std::uint32_t height) {
    double squared = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                const double d = static_cast<double>(a[y * a_stride + x * 4 + c]) - b[(y * width + x) * 4 + c];
                squared += d * d;
            }
        }
    }
    if (squared == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * 3.0 * width * height / squared);
}

}  // namespace qv::kernel::pictures
