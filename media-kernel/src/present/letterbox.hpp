#pragma once
// Where the presenter puts a picture in the window: centred, as large as fits
// with its aspect kept, black bars around it and an optional border inside it.
#include <array>
#include <cstddef>
#include <cstdint>

#include "qv/core/pixel_rect.hpp"

namespace qv::kernel {

// Up to four rectangles; unused entries are past `count`.
struct RectList {
    std::array<PixelRect, 4> rects{};
    std::size_t count = 0;
    void add_unless_empty(const PixelRect& rect) {
        if (!rect.empty()) rects[count++] = rect;
    }
};

// A fit that leaves at most 2 pixels each way fills the whole client area.
PixelRect letterbox_destination(const PixelRect& client, std::int32_t source_width, std::int32_t source_height);
// Above and below across the full width, then left and right beside the picture.
RectList letterbox_bars(const PixelRect& client, const PixelRect& destination);
// Top and bottom bands across the picture, then left and right between them.
RectList border_bands(const PixelRect& destination, std::int32_t border_px);

}  // namespace qv::kernel
