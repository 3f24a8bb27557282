#include "capture/capture.hpp"

#include <mmsystem.h>

#include <chrono>
#include <system_error>

#include "base/clock.hpp"
#include "capture/pacing.hpp"

namespace qv::kernel {
namespace {

constexpr DWORD capture_raster_op = SRCCOPY | CAPTUREBLT;  // 0x40CC0020

struct VirtualDesktop {
    std::int32_t left, top, width, height;
};

VirtualDesktop virtual_desktop() {
    return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
            GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

}  // namespace

int Capturer::start(const CaptureConfig& new_config, FrameCallback new_callback, void* new_user,
                    ID3D11Device* new_device, ID3D11DeviceContext* new_context) {
    if (running.load()) return QV_KERNEL_WRONG_STATE;
    if (thread_.joinable()) thread_.join();  // a thread that ended on its own
    config = new_config;
    callback = new_callback;
    user = new_user;
    device = new_device;
    context = new_context;
    running.store(1);
    try {
        thread_ = std::thread([this] { thread_main(); });
    } catch (const std::system_error&) {
        running.store(0);
        return QV_KERNEL_CREATE_FAILED;
    }
    return QV_KERNEL_OK;
}

void Capturer::stop() {
    if (running.exchange(0) == 0 && !thread_.joinable()) return;
    if (thread_.joinable()) thread_.join();
    release_gdi();
    previous.forget();
}

void Capturer::thread_main() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
    timeBeginPeriod(1);
    bool ran_wgc = false;
    if ((config.flags & QV_CAPTURE_PREFER_WGC) != 0 && device != nullptr) ran_wgc = wgc_run(*this);
    if (!ran_wgc) gdi_capture_loop();
    timeEndPeriod(1);
}

void Capturer::gdi_capture_loop() {
    TickPacer pacer(config.fps, now_us());
    while (running.load()) {
        const std::int64_t delay = pacer.delay_before_next_tick(now_us());
        if (delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
        if (!running.load()) break;

        std::int32_t width = 0;
        std::int32_t height = 0;
        if (!gdi_copy_screen(width, height)) continue;

        const bool resend_pending = resend.exchange(0) != 0;
        const auto* pixels = static_cast<const std::uint8_t*>(dib_pixels_);
        const std::uint8_t changed = gdi_tick_changed(previous, pixels, resend_pending);
        if (changed == 0) identical_skipped.fetch_add(1);
        delivered.fetch_add(1);
        deliver(pixels, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                static_cast<std::uint32_t>(width) * 4, changed);
    }
    release_gdi();
}

bool Capturer::gdi_copy_screen(std::int32_t& width, std::int32_t& height) {
    const VirtualDesktop desktop = virtual_desktop();
    if (desktop.width <= 0 || desktop.height <= 0) return false;
    if ((desktop.width != dib_width_ || desktop.height != dib_height_ || !memory_dc_) &&
        !ensure_dib(desktop.width, desktop.height))
        return false;
    if (!BitBlt(memory_dc_.get(), 0, 0, desktop.width, desktop.height, screen_dc_.get(), desktop.left, desktop.top,
                capture_raster_op))
        return false;
    GdiFlush();  // the DIB's bits must be complete before they are read
    width = desktop.width;
    height = desktop.height;
    return true;
}

bool Capturer::gdi_grab_once() {
    std::int32_t width = 0;
    std::int32_t height = 0;
    if (!gdi_copy_screen(width, height)) return false;
    delivered.fetch_add(1);
    if (callback != nullptr) {
        last_delivery_us.store(deliver(static_cast<const std::uint8_t*>(dib_pixels_), static_cast<std::uint32_t>(width),
                                       static_cast<std::uint32_t>(height), static_cast<std::uint32_t>(width) * 4, 1));
    }
    return true;
}

bool Capturer::ensure_dib(std::int32_t width, std::int32_t height) {
    release_gdi();
    screen_dc_ = qv::win::WindowDc(nullptr);
    if (!screen_dc_) return false;
    memory_dc_.reset(CreateCompatibleDC(screen_dc_.get()));
    if (!memory_dc_) {
        release_gdi();
        return false;
    }
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    dib_.reset(CreateDIBSection(memory_dc_.get(), &info, DIB_RGB_COLORS, &dib_pixels_, nullptr, 0));
    if (!dib_ || dib_pixels_ == nullptr) {
        release_gdi();
        return false;
    }
    replaced_ = SelectObject(memory_dc_.get(), dib_.get());
    dib_width_ = width;
    dib_height_ = height;
    previous.prepare(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    previous.forget();
    return true;
}

void Capturer::release_gdi() {
    // The DIB cannot be deleted while the DC still has it selected.
    if (memory_dc_ && replaced_ != nullptr) SelectObject(memory_dc_.get(), replaced_);
    dib_.reset();
    memory_dc_.reset();
    screen_dc_.reset();
    replaced_ = nullptr;
    dib_pixels_ = nullptr;
    dib_width_ = 0;
    dib_height_ = 0;
}

void Capturer::release_textures() {
    if (staging != nullptr) staging->Release();
    if (copy != nullptr) copy->Release();
    staging = nullptr;
    copy = nullptr;
    texture_width = 0;
    texture_height = 0;
}

std::int64_t Capturer::deliver(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                               std::uint32_t stride, std::uint8_t changed) {
    const FrameInfo frame{pixels, width, height, stride, 0, now_us(), config.monitor_index, changed};
    if (callback != nullptr) callback(&frame, user);
    return frame.timestamp_us;
}

}  // namespace qv::kernel
