#pragma once
// The screen capturer: Windows.Graphics.Capture when the chosen monitor is
// the whole desktop, GDI copies of the virtual screen at a fixed pace
// otherwise, both delivering BGRA pictures to the host's frame callback.
#include <windows.h>
#include <d3d11.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "capture/frame_change.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/media_kernel.h"

namespace qv::kernel {

class Capturer {
public:
    Capturer() = default;
    Capturer(const Capturer&) = delete;
    Capturer& operator=(const Capturer&) = delete;
    ~Capturer() { stop(); }

    // 0; -2 when already running; -4 when the thread cannot be started.
    int start(const CaptureConfig& config, FrameCallback callback, void* user, ID3D11Device* device,
              ID3D11DeviceContext* context);
    // Joins the capture thread; after it returns no capture-thread delivery happens.
    void stop();
    void request_frame() { resend.store(1); }

    std::uint64_t delivered_count() const { return delivered.load(); }
    std::uint64_t identical_count() const { return identical_skipped.load(); }

    // ---- shared by the GDI loop and the Windows.Graphics.Capture session ----
    std::atomic<std::uint8_t> running{0};
    std::atomic<std::uint8_t> resend{0};
    FrameCallback callback = nullptr;
    void* user = nullptr;
    CaptureConfig config{};
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* context = nullptr;

    PreviousPicture previous;
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> identical_skipped{0};

    // Windows.Graphics.Capture: `lock` guards the textures, their size, the
    // previous picture during its deliveries and every delivery made while a
    // session is active, so callbacks of that path never overlap.
    std::atomic<std::uint8_t> active{0};
    std::mutex lock;
    ID3D11Texture2D* staging = nullptr;
    ID3D11Texture2D* copy = nullptr;
    std::uint32_t texture_width = 0;
    std::uint32_t texture_height = 0;
    std::atomic<std::int64_t> last_delivery_us{0};

    // One GDI copy delivered with changed = 1, leaving the previous picture
    // alone. False when the desktop size is unusable or a GDI step fails.
    bool gdi_grab_once();
    void release_textures();
    // Calls the callback, when one is set; returns the delivery's time stamp.
    std::int64_t deliver(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                         std::uint8_t changed);

private:
    void thread_main();
    void gdi_capture_loop();
    // Copies the virtual screen into the DIB; false skips the tick.
    bool gdi_copy_screen(std::int32_t& width, std::int32_t& height);
    bool ensure_dib(std::int32_t width, std::int32_t height);
    void release_gdi();

    std::thread thread_;
    qv::win::WindowDc screen_dc_;
    qv::win::unique_memory_dc memory_dc_;
    qv::win::unique_bitmap dib_;
    HGDIOBJ replaced_ = nullptr;  // the memory DC's own bitmap, selected back before the DIB goes
    void* dib_pixels_ = nullptr;
    std::int32_t dib_width_ = 0;
    std::int32_t dib_height_ = 0;
};

// Runs a Windows.Graphics.Capture session until the capturer stops. False
// when that path is unavailable here, so the caller goes on with GDI.
bool wgc_run(Capturer& capturer);
// GraphicsCaptureSession.IsSupported; any failure counts as false.
bool wgc_is_supported();

}  // namespace qv::kernel
