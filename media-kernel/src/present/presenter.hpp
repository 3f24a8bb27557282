#pragma once
// The viewer's GDI presenter: draws BGRA pictures letterboxed into a window
// and keeps the last one in a DIB section so the window can be redrawn.
#include <windows.h>

#include <cstdint>
#include <mutex>

#include "present/letterbox.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/media_kernel.h"

namespace qv::kernel {

class GdiPresenter {
public:
    GdiPresenter() = default;
    GdiPresenter(const GdiPresenter&) = delete;
    GdiPresenter& operator=(const GdiPresenter&) = delete;
    ~GdiPresenter();

    int attach(const RenderTarget& target);
    int present(const std::uint8_t* bgra, std::int32_t stride, std::uint64_t reserved, std::int32_t width,
                std::int32_t height);
    int repaint();
    void set_fast_scaling(bool on);
    void detach();

private:
    struct Source {
        const std::uint8_t* pixels;  // null: draw from the cache
        std::int32_t width;
        std::int32_t height;
    };

    void draw(const Source& source, bool forced);
    bool cache_picture(const std::uint8_t* bgra, std::int32_t stride, std::int32_t width, std::int32_t height);
    void free_cache();
    void release_window();

    std::mutex mutex_;
    HWND window_ = nullptr;
    DWORD window_thread_ = 0;  // the thread whose message queue the window belongs to
    qv::win::WindowDc window_dc_;
    std::int32_t picture_width_ = 0;
    std::int32_t picture_height_ = 0;
    std::uint32_t border_px_ = 0;
    qv::win::unique_brush border_brush_;
    qv::win::unique_memory_dc cache_dc_;
    qv::win::unique_bitmap cache_bitmap_;
    HGDIOBJ cache_replaced_ = nullptr;  // the cache DC's own bitmap, selected back before ours goes
    void* cache_bits_ = nullptr;
    std::int32_t cache_width_ = 0;
    std::int32_t cache_height_ = 0;
    bool cache_valid_ = false;
    PixelRect last_client_{};
    PixelRect last_destination_{};
    bool fast_scaling_ = false;
};

}  // namespace qv::kernel
