/*
 * Draws pictures into a window through GDI and keeps a copy of the latest for redrawing. A picture
 * given to present is copied into a DIB section and stretched from there to the window, while
 * repaint draws from that copy alone. Every public method takes mutex_, which is not recursive, so
 * the private helpers rely on the caller holding it and must not lock it themselves. Nothing is
 * drawn until attach has obtained a window DC, and detach or another attach drops the cache and
 * the window's resources.
 */
#include "present/presenter.hpp"

#include <cstring>

namespace qv::kernel {
namespace {

const COLORREF border_colour = RGB(0, 120, 215);

BITMAPINFO top_down_bgra(std::int32_t width, std::int32_t height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    // A negative height tells GDI that the first row in memory is the top one; a positive height
    // would turn the picture upside down.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    return info;
}

RECT to_rect(const PixelRect& r) { return RECT{r.left, r.top, r.right, r.bottom}; }

}  // namespace

GdiPresenter::~GdiPresenter() {
    std::lock_guard lock(mutex_);
    free_cache();
    release_window();
}

int GdiPresenter::attach(const RenderTarget& target) {
    std::lock_guard lock(mutex_);
    // A second attach must not leak the first window's resources.
    free_cache();
    release_window();
    window_ = static_cast<HWND>(target.window);
    window_thread_ = GetWindowThreadProcessId(window_, nullptr);
    window_dc_ = qv::win::WindowDc(window_);
    picture_width_ = target.width;
    picture_height_ = target.height;
    // With window_dc_ empty, present and repaint answer QV_KERNEL_WRONG_STATE until a later attach
    // succeeds.
    if (!window_dc_) {
        window_ = nullptr;
        return QV_KERNEL_CREATE_FAILED;
    }
    border_px_ = target.border_px;
    if (border_px_ > 0) {
        border_brush_.reset(CreateSolidBrush(border_colour));
        // A missing brush costs only the border; the attach still succeeds.
        if (!border_brush_) border_px_ = 0;
    }
    fast_scaling_ = false;
    // Empty rectangles never match a client area that draw accepts, so the first picture after an
    // attach always paints its bars.
    last_client_ = {};
    last_destination_ = {};
    RECT client{};
    GetClientRect(window_, &client);
    FillRect(window_dc_.get(), &client, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    return QV_KERNEL_OK;
}

int GdiPresenter::present(const std::uint8_t* bgra, std::int32_t stride, std::uint64_t reserved, std::int32_t width,
                          std::int32_t height) {
    std::lock_guard lock(mutex_);
    if (!window_dc_) return QV_KERNEL_WRONG_STATE;
    if (reserved != 0) return QV_KERNEL_UNSUPPORTED;
    // Rows must be packed, for example 7680 bytes at width 1920. A 32-bit DIB has no row padding
    // either, which lets cache_picture copy the whole picture in one block. The product is taken
    // in 64 bits so a huge width cannot overflow.
    if (bgra == nullptr || width <= 0 || height <= 0 || static_cast<std::int64_t>(stride) != std::int64_t{width} * 4)
        return QV_KERNEL_BAD_ARGUMENT;
    cache_valid_ = cache_picture(bgra, stride, width, height);
    // If the cache could not be made, the picture is drawn straight from the caller's buffer,
    // which is used only during this call, and a later repaint has no picture to draw.
    draw(cache_valid_ ? Source{nullptr, cache_width_, cache_height_} : Source{bgra, width, height}, false);
    // Pictures come from the decoder's thread. Where a window's drawing reaches
    // the screen only when the window's own thread next looks at its queue
    // (Wine does so), a picture drawn while that thread sleeps in GetMessage
    // would stay off screen until some later message: an empty one wakes it.
    if (window_thread_ != GetCurrentThreadId()) PostMessageW(window_, WM_NULL, 0, 0);
    return QV_KERNEL_OK;
}

int GdiPresenter::repaint() {
    std::lock_guard lock(mutex_);
    if (!window_dc_) return QV_KERNEL_WRONG_STATE;
    // Forced, because the window may have lost its bars even though no rectangle has changed.
    draw(Source{nullptr, cache_width_, cache_height_}, true);
    return QV_KERNEL_OK;
}

// Takes effect at the next draw. An attach switches it off again, so it has to be set after
// attaching.
void GdiPresenter::set_fast_scaling(bool on) {
    std::lock_guard lock(mutex_);
    fast_scaling_ = on;
}

void GdiPresenter::detach() {
    std::lock_guard lock(mutex_);
    free_cache();
    release_window();
}

bool GdiPresenter::cache_picture(const std::uint8_t* bgra, std::int32_t stride, std::int32_t width,
                                 std::int32_t height) {
    const std::size_t bytes = static_cast<std::size_t>(height) * static_cast<std::size_t>(stride);
    // Pictures of an unchanged size reuse the bitmap and cost one copy; a new size rebuilds both
    // bitmap and DC.
    if (cache_bitmap_ && cache_width_ == width && cache_height_ == height) {
        std::memcpy(cache_bits_, bgra, bytes);
        return true;
    }
    free_cache();
    const BITMAPINFO info = top_down_bgra(width, height);
    cache_bitmap_.reset(CreateDIBSection(window_dc_.get(), &info, DIB_RGB_COLORS, &cache_bits_, nullptr, 0));
    if (cache_bitmap_) cache_dc_.reset(CreateCompatibleDC(window_dc_.get()));
    if (!cache_bitmap_ || cache_bits_ == nullptr || !cache_dc_) {
        // Also clears up a half-built cache: cache_replaced_ is still null here, so nothing is
        // selected back.
        free_cache();
        return false;
    }
    cache_replaced_ = SelectObject(cache_dc_.get(), cache_bitmap_.get());
    cache_width_ = width;
    cache_height_ = height;
    GdiFlush();
    std::memcpy(cache_bits_, bgra, bytes);
    return true;
}

void GdiPresenter::draw(const Source& source, bool forced) {
    if (!window_dc_ || window_ == nullptr) return;
    RECT client_rect{};
    GetClientRect(window_, &client_rect);
    const PixelRect client{client_rect.left, client_rect.top, client_rect.right, client_rect.bottom};
    // A minimised window has no client area. Returning before last_client_ is updated keeps the
    // remembered geometry that of the last real draw.
    if (client.empty()) return;

    const PixelRect destination = letterbox_destination(client, source.width, source.height);
    // Pictures cover only their destination, so bars already on screen stay valid until the client
    // area or the destination moves.
    if (forced || client != last_client_ || destination != last_destination_) {
        const RectList bars = letterbox_bars(client, destination);
        const auto black = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
        for (std::size_t i = 0; i < bars.count; ++i) {
            const RECT bar = to_rect(bars.rects[i]);
            FillRect(window_dc_.get(), &bar, black);
        }
        last_client_ = client;
        last_destination_ = destination;
    }

    // HALFTONE averages source pixels for a smoother result at a higher cost, while COLORONCOLOR
    // simply drops them. GDI expects the brush origin to be set again after HALFTONE is chosen.
    SetStretchBltMode(window_dc_.get(), fast_scaling_ ? COLORONCOLOR : HALFTONE);
    SetBrushOrgEx(window_dc_.get(), 0, 0, nullptr);
    bool drawn = false;
    if (source.pixels != nullptr) {
        const BITMAPINFO info = top_down_bgra(source.width, source.height);
        StretchDIBits(window_dc_.get(), destination.left, destination.top, destination.width(), destination.height(), 0,
                      0, source.width, source.height, source.pixels, &info, DIB_RGB_COLORS, SRCCOPY);
        drawn = true;
    } else if (cache_valid_) {
        StretchBlt(window_dc_.get(), destination.left, destination.top, destination.width(), destination.height(),
                   cache_dc_.get(), 0, 0, cache_width_, cache_height_, SRCCOPY);
        drawn = true;
    }

    // The border lies on top of the picture's own pixels, so each draw overwrites it and it has to
    // be painted again afterwards.
    if (drawn && border_brush_ && border_px_ > 0) {
        const RectList bands = border_bands(destination, static_cast<std::int32_t>(border_px_));
        for (std::size_t i = 0; i < bands.count; ++i) {
            const RECT band = to_rect(bands.rects[i]);
            FillRect(window_dc_.get(), &band, border_brush_.get());
        }
    }
}

void GdiPresenter::free_cache() {
    // The bitmap cannot be deleted while the DC still has it selected.
    if (cache_dc_ && cache_replaced_ != nullptr) SelectObject(cache_dc_.get(), cache_replaced_);
    cache_bitmap_.reset();
    cache_dc_.reset();
    cache_replaced_ = nullptr;
    cache_bits_ = nullptr;
    cache_width_ = 0;
    cache_height_ = 0;
    cache_valid_ = false;
}

// Harmless when nothing is attached, so detach may be called repeatedly and before the destructor.
void GdiPresenter::release_window() {
    window_dc_.reset();
    border_brush_.reset();
    window_ = nullptr;
    window_thread_ = 0;
}

}  // namespace qv::kernel
