/*
 * Works out window sizes and positions that keep the client area in the picture's proportions, and
 * paces repaints. Sizes are computed for the client area first, then the frame's extra is added,
 * and results are clamped back to 32 bits on the way out. The dragging path runs from aspect_lock,
 * which picks the size, to fix_sizing_rect, which places it. Apart from RepaintThrottle, which
 * remembers its last granted instant, nothing here holds state.
 */
#include "window/window_geometry.hpp"

#include <algorithm>
#include <limits>

namespace qv::viewer {

namespace {

// Window sizes come from RECTs; results are clamped back into their range so
// an extreme picture aspect cannot wrap a coordinate.
std::int32_t to_coordinate(std::int64_t value) {
    // A 1 x 4294967295 picture at 480 wide asks for a height near 2 * 10^12, which ends up as
    // 2147483647 here.
    constexpr std::int64_t most = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(std::clamp(value, least, most));
}

// (a * b + c / 2) / c, rounded to nearest, for a non-negative `b`, never below 1.
std::int64_t scaled(std::uint32_t a, std::int64_t b, std::uint32_t c) {
    // Widening `a` first keeps the product in 64 bits: a 32-bit picture side times a 32-bit window
    // side still fits. `c` must not be 0.
    const std::int64_t product = static_cast<std::int64_t>(a) * std::max<std::int64_t>(b, 0);
    return std::max<std::int64_t>(1, (product + c / 2) / c);
}

}  // namespace

std::optional<PictureSize> unpack_picture_size(std::uint64_t packed) {
    const PictureSize size{static_cast<std::uint32_t>(packed >> 32), static_cast<std::uint32_t>(packed & 0xFFFFFFFFu)};
    // The cell's initial 0 lands here, so callers see no picture and the divisions by width or
    // height stay defined.
    if (size.width == 0 || size.height == 0) return std::nullopt;
    return size;
}

// Needs a picture with both sides non-zero, as unpack_picture_size delivers, since both serve as
// divisors. For 1920x1080, a 16x39 frame and a 1920x1040 area, the smallest window is 496x309.
AspectLimits aspect_limits(PictureSize picture, FrameExtra extra, std::int32_t work_width, std::int32_t work_height) {
    const std::int64_t aw = std::max(1, work_width);
    const std::int64_t ah = std::max(1, work_height);
    const std::uint32_t w = picture.width;
    const std::uint32_t h = picture.height;

    AspectLimits limits;
    limits.min_track = {to_coordinate(std::int64_t{extra.dx} + min_client_width),
                        to_coordinate(std::int64_t{extra.dy} + scaled(h, min_client_width, w))};
    std::int64_t fit_height = scaled(h, aw, w);
    std::int64_t fit_width = aw;
    // Full width is tried first; if too tall, height decides. In that example 1080 exceeds 1040,
    // so the client becomes 1849x1040, the window 1865x1079 and the position 35, 0.
    if (fit_height > ah) {
        fit_height = ah;
        fit_width = scaled(w, ah, h);
    }
    limits.max_size = {to_coordinate(extra.dx + fit_width), to_coordinate(extra.dy + fit_height)};
    limits.max_position = {to_coordinate((aw - fit_width) / 2), to_coordinate((ah - fit_height) / 2)};
    return limits;
}

PixelRect fix_sizing_rect(PixelRect rect, std::int32_t edge, std::int32_t width, std::int32_t height) {
    const std::int64_t left = rect.left;
    const std::int64_t top = rect.top;
    const std::int64_t right = rect.right;
    const std::int64_t bottom = rect.bottom;
    const std::int64_t old_width = right - left;
    const std::int64_t old_height = bottom - top;
    std::int64_t new_left = left;
    std::int64_t new_top = top;
    std::int64_t new_right = right;
    std::int64_t new_bottom = bottom;
    // Splits the height change between top and bottom: 100 to 500 with a new height of 300 becomes
    // 150 to 450. A larger height makes the offset negative, so the rectangle grows both ways.
    const auto centre_height = [&] {
        new_top = top + (old_height - height) / 2;
        new_bottom = new_top + height;
    };
    const auto centre_width = [&] {
        new_left = left + (old_width - width) / 2;
        new_right = new_left + width;
    };
    switch (edge) {
    case edge_left:
        new_left = right - width;
        centre_height();
        break;
    case edge_right:
        new_right = left + width;
        centre_height();
        break;
    case edge_top:
        new_top = bottom - height;
        centre_width();
        break;
    case edge_bottom:
        new_bottom = top + height;
        centre_width();
        break;
    case edge_top_left:
        new_left = right - width;
        new_top = bottom - height;
        break;
    case edge_top_right:
        new_right = left + width;
        new_top = bottom - height;
        break;
    case edge_bottom_left:
        new_left = right - width;
        new_bottom = top + height;
        break;
    default:  // bottom-right and anything else
        new_right = left + width;
        new_bottom = top + height;
        break;
    }
    return PixelRect{to_coordinate(new_left), to_coordinate(new_top), to_coordinate(new_right),
                     to_coordinate(new_bottom)};
}

PixelRect aspect_lock(PixelRect proposed, std::int32_t edge, PictureSize picture, FrameExtra extra) {
    if (picture.width == 0 || picture.height == 0) return proposed;
    const std::uint32_t w = picture.width;
    const std::uint32_t h = picture.height;
    std::int64_t client_width = 0;
    std::int64_t client_height = 0;
    if (edge == edge_top || edge == edge_bottom) {
        client_height = std::max<std::int64_t>(1, std::int64_t{proposed.height()} - extra.dy);
        client_width = scaled(w, client_height, h);
    } else {
        // The frame comes off before scaling, because only the client follows the picture. With a
        // 16x39 frame and 1920x1080, dragging the right edge to 1016 gives a 1000x563 client and a
        // 1016x602 window.
        client_width = std::max<std::int64_t>(1, std::int64_t{proposed.width()} - extra.dx);
        client_height = scaled(h, client_width, w);
    }
    // Checked after both branches, since a height drag can also end too narrow: 100 high gives 178
    // wide, which becomes 480x270.
    if (client_width < min_client_width) {
        client_width = min_client_width;
        client_height = scaled(h, min_client_width, w);
    }
    return fix_sizing_rect(proposed, edge, to_coordinate(extra.dx + client_width),
                           to_coordinate(extra.dy + client_height));
}

std::optional<WindowSize> fit_to_aspect(PictureSize picture, std::int32_t client_width, std::int32_t client_height,
                                        FrameExtra extra, std::int32_t screen_height) {
    if (picture.width == 0 || picture.height == 0) return std::nullopt;
    const std::int64_t cw = std::max(1, client_width);
    const std::int64_t ch = std::max(1, client_height);
    const std::int64_t wanted = (static_cast<std::int64_t>(picture.height) * cw + picture.width / 2) / picture.width;
    // The tolerance absorbs rounding, so a window that already fits is not resized again.
    if (wanted >= ch - 2 && wanted <= ch + 2) return std::nullopt;

    const std::int64_t non_client = extra.dy;
    std::int64_t window_height = non_client + wanted;
    std::int64_t new_client_width = cw;
    const std::int64_t limit = std::int64_t{screen_height} * 88 / 100;
    // The cap applies only if it leaves more than one client row beside the frame. A 1920 wide
    // client on a 1080 screen wants 1119 with a 39 high frame; the limit is 950, so the client
    // narrows to 1619.
    if (window_height > limit && non_client + 1 < limit) {
        window_height = limit;
        new_client_width =
            std::max<std::int64_t>(1, static_cast<std::int64_t>(picture.width) * (limit - non_client) / picture.height);
    }
    return WindowSize{to_coordinate(extra.dx + new_client_width), to_coordinate(window_height)};
}

bool RepaintThrottle::repaint_now(Clock::time_point now) {
    // A refusal leaves `last_` alone, so steady resizing cannot postpone repaints forever: granted
    // at 0 ms, refused at 10, granted again at 16.
    if (last_ && now - *last_ < interval) return false;
    last_ = now;
    return true;
}

}  // namespace qv::viewer
