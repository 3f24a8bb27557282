#pragma once
// The picture window's shape: the limits and the aspect lock that keep its
// client area in the video's proportions, the fit to a new picture aspect and
// the repaint throttle of WM_SIZE. Pure arithmetic, so every edge case runs
// without a window; sizes multiply in 64 bits (32-bit picture sizes times
// window sizes overflow 32).
#include <chrono>
#include <cstdint>
#include <optional>

#include "qv/core/pixel_rect.hpp"

namespace qv::viewer {

// The client area never gets narrower than this while a picture is known.
inline constexpr std::int32_t min_client_width = 480;

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PictureSize&) const = default;
};

// The size packed as width << 32 | height; nothing while either half is 0.
std::optional<PictureSize> unpack_picture_size(std::uint64_t packed);

// Window size minus client size.
struct FrameExtra {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
};

// The dragged edge, as WM_SIZING names it (WMSZ_*).
enum SizingEdge : std::int32_t {
    edge_left = 1,
    edge_right = 2,
    edge_top = 3,
    edge_top_left = 4,
    edge_top_right = 5,
    edge_bottom = 6,
    edge_bottom_left = 7,
    edge_bottom_right = 8,
};

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Point&) const = default;
};

// What WM_GETMINMAXINFO gets.
struct AspectLimits {
    Point min_track;
    Point max_size;  // also the maximum tracking size
    Point max_position;
    bool operator==(const AspectLimits&) const = default;
};

// Limits for `picture` with the window's frame and the work area's size
// (each taken as at least 1).
AspectLimits aspect_limits(PictureSize picture, FrameExtra extra, std::int32_t work_width, std::int32_t work_height);

// Moves the dragged edges so the rectangle gets `width` x `height`, keeping
// the opposite edges; a single dragged side keeps the other axis centred.
PixelRect fix_sizing_rect(PixelRect rect, std::int32_t edge, std::int32_t width, std::int32_t height);

// The proposed sizing rectangle with the client area in the picture's
// proportions: the dragged top or bottom edge drives the height, every other
// edge or corner the width; never narrower than `min_client_width`.
PixelRect aspect_lock(PixelRect proposed, std::int32_t edge, PictureSize picture, FrameExtra extra);

// The window size (SetWindowPos, keeping the position) that fits a client of
// `client_width` x `client_height` to `picture`: the width stays and the
// height follows, but the window never gets taller than 88 % of the screen.
// Nothing when the client height is already within 2 pixels.
struct WindowSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const WindowSize&) const = default;
};
std::optional<WindowSize> fit_to_aspect(PictureSize picture, std::int32_t client_width, std::int32_t client_height,
                                        FrameExtra extra, std::int32_t screen_height);

// WM_SIZE outside a move loop repaints at most once per 16 ms; a size within
// that time starts the timer whose expiry repaints instead.
class RepaintThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds interval{16};

    // True: repaint now (the instant is recorded). False: start the timer.
    bool repaint_now(Clock::time_point now);

private:
    std::optional<Clock::time_point> last_;
};

}  // namespace qv::viewer
