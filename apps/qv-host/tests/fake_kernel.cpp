/*
 * Implements the media kernel's C functions on top of one process-wide script, so that tests run
 * without real capture, encoding or input injection. Calls other than the two capability queries
 * are recorded as text with their time, and the script's status fields decide which calls fail.
 * Starting capture or opening the encoder stores a callback; frames then come from deliver_frame,
 * which CaptureThread calls repeatedly, and packets from encoder_submit. The script outlives each
 * test, so it must be reset before its state can be relied on. Where both locks are needed,
 * capture_mutex is taken before mutex.
 */
#include "fake_kernel.hpp"

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

namespace qv::host::testing {

FakeKernelScript& fake_kernel() {
    static FakeKernelScript script;
    return script;
}

// Both lists grow under one lock, so call_times[i] belongs to calls[i]. It takes mutex itself,
// which is why the C functions call it before they lock.
void FakeKernelScript::record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    call_times.push_back(std::chrono::steady_clock::now());
}

bool FakeKernelScript::deliver_frame(const FrameInfo& frame) {
    // Held until the callback has returned, so a capture_stop on another thread waits for the
    // frame in progress.
    std::lock_guard capturing(capture_mutex);
    FrameCallback callback = nullptr;
    void* user = nullptr;
    {
        // Callback and user are copied as a pair, and mutex is released before the call, so the
        // callback can use kernel functions that record.
        std::lock_guard lock(mutex);
        callback = frame_callback;
        user = frame_user;
    }
    if (callback == nullptr) return false;
    callback(&frame, user);
    return true;
}

// Sets the caps flag together with the status and reason, so both ways of asking give the same
// answer.
void FakeKernelScript::without_media_foundation(int status, std::string reason) {
    caps_flags |= QV_CAPS_NO_MEDIA_FOUNDATION;
    media_foundation_status = status;
    media_foundation_reason = std::move(reason);
}

std::vector<std::string> FakeKernelScript::calls_now() {
    std::lock_guard lock(mutex);
    return calls;
}

// Back to a kernel where each call succeeds, with one 1920x1080 screen. With packet_bytes at 0
// encoder_submit produces no packets, and with the callbacks cleared deliver_frame returns false
// until the next capture_start.
void FakeKernelScript::reset() {
    std::lock_guard lock(mutex);
    create_status = screen_status = injector_status = QV_KERNEL_OK;
    encoder_open_status = capture_start_status = submit_status = resize_status = QV_KERNEL_OK;
    create_reason.clear();
    caps_flags = QV_CAPS_ALWAYS;
    media_foundation_status = QV_KERNEL_OK;
    media_foundation_reason.clear();
    count = 1;
    width = 1920;
    height = 1080;
    packet_bytes = 0;
    close_time = std::chrono::milliseconds(0);
    calls.clear();
    call_times.clear();
    encoder_config = {};
    capture_config = {};
    packet_callback = nullptr;
    packet_user = nullptr;
    frame_callback = nullptr;
    frame_user = nullptr;
}

// The thread enters run() at once, so the members it reads must be declared before thread_:
// members are initialised in declaration order.
CaptureThread::CaptureThread(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), thread_([this] { run(); }) {}

// The flag is looked at between frames, so the join can take one delivery plus the 20 ms pause.
CaptureThread::~CaptureThread() {
    stop_ = true;
    thread_.join();
}

// Passing no error buffer is fine here, as kernel_create writes a reason only on failure. The call
// still adds a "kernel_create" line to the script.
kernel::KernelHandle fake_handle() {
    MediaKernel* made = nullptr;
    EXPECT_EQ(kernel_create(&made, nullptr, 0), QV_KERNEL_OK);
    return kernel::KernelHandle(made);
}

void CaptureThread::run() {
    std::vector<std::uint8_t> pixels(std::size_t(width_) * 4 * height_);
    std::uint8_t shade = 0;
    while (!stop_) {
        // Successive frames differ in shade: 40, 80, up to 240, then 280 wraps to 24. The buffer
        // is refilled for the next frame, so a callback that keeps pixels must copy them.
        shade = static_cast<std::uint8_t>(shade + 40);
        std::fill(pixels.begin(), pixels.end(), shade);
        const FrameInfo frame{pixels.data(), width_, height_, width_ * 4, 0, 0, 0, 1};
        (void)fake_kernel().deliver_frame(frame);
        // Sleeps with capture_mutex free, which gives capture_stop its chance to take it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace qv::host::testing

namespace {

// Only the address matters: it serves as a non-null handle, and the functions below ignore the one
// they are given. Every successful kernel_create returns this same pointer.
alignas(8) unsigned char kernel_storage[8];
MediaKernel* const the_kernel = reinterpret_cast<MediaKernel*>(kernel_storage);

qv::host::testing::FakeKernelScript& script() { return qv::host::testing::fake_kernel(); }

}  // namespace

extern "C" {
int kernel_create(MediaKernel** out, char* err, size_t errlen) {
    script().record("kernel_create");
    *out = nullptr;
    // The output is already null at this point, so a failed create leaves the caller no stale
    // handle.
    if (script().create_status != QV_KERNEL_OK) {
        std::snprintf(err, errlen, "%s", script().create_reason.c_str());
        return script().create_status;
    }
    *out = the_kernel;
    return QV_KERNEL_OK;
}
void kernel_destroy(MediaKernel*) { script().record("kernel_destroy"); }
int kernel_get_caps(MediaKernel*, KernelCaps* out) {
    *out = KernelCaps{script().caps_flags, 3840, 2160, 60};
    return QV_KERNEL_OK;
}
int kernel_get_media_foundation_problem(MediaKernel*, char* err, size_t errlen) {
    // With an OK status the caller's buffer is left untouched.
    if (script().media_foundation_status != QV_KERNEL_OK)
        std::snprintf(err, errlen, "%s", script().media_foundation_reason.c_str());
    return script().media_foundation_status;
}
int kernel_get_screen(MediaKernel*, int32_t* count, int32_t* width, int32_t* height) {
    script().record("kernel_get_screen");
    // On failure the three outputs keep whatever the caller had in them.
    if (script().screen_status != QV_KERNEL_OK) return script().screen_status;
    *count = script().count;
    *width = script().width;
    *height = script().height;
    return QV_KERNEL_OK;
}
int injector_start(MediaKernel*, uint32_t) {
    script().record("injector_start");
    return script().injector_status;
}
// Tests compare these lines word for word, for example "inject_key 17 2", so a change of format
// breaks them.
int inject_key(MediaKernel*, int32_t virtual_key, int32_t flags) {
    script().record("inject_key " + std::to_string(virtual_key) + " " + std::to_string(flags));
    return QV_KERNEL_OK;
}
int inject_mouse(MediaKernel*, int32_t x, int32_t y, int32_t reserved, int32_t buttons) {
    script().record("inject_mouse " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(reserved) +
                    " " + std::to_string(buttons));
    return QV_KERNEL_OK;
}
int inject_wheel(MediaKernel*, int32_t horizontal, int32_t vertical) {
    script().record("inject_wheel " + std::to_string(horizontal) + " " + std::to_string(vertical));
    return QV_KERNEL_OK;
}
int capture_start(MediaKernel*, const CaptureConfig* config, FrameCallback callback, void* user) {
    script().record("capture_start");
    // A refused start is recorded but stores no callback, so it brings no frames.
    if (script().capture_start_status != QV_KERNEL_OK) return script().capture_start_status;
    std::lock_guard lock(script().mutex);
    script().capture_config = *config;
    script().frame_callback = callback;
    script().frame_user = user;
    return QV_KERNEL_OK;
}
int capture_stop(MediaKernel*) {
    // Taken first, as in deliver_frame: once this function returns, the old callback is not
    // running and gets no further frame until capture is started again.
    std::lock_guard capturing(script().capture_mutex);
    script().record("capture_stop");
    std::lock_guard lock(script().mutex);
    script().frame_callback = nullptr;
    script().frame_user = nullptr;
    return QV_KERNEL_OK;
}
int capture_request_frame(MediaKernel*) {
    script().record("capture_request_frame");
    return QV_KERNEL_OK;
}
int encoder_open(MediaKernel*, const EncoderConfig* config, PacketCallback callback, void* user) {
    script().record("encoder_open");
    if (script().encoder_open_status != QV_KERNEL_OK) return script().encoder_open_status;
    std::lock_guard lock(script().mutex);
    script().encoder_config = *config;
    script().packet_callback = callback;
    script().packet_user = user;
    return QV_KERNEL_OK;
}
int encoder_close(MediaKernel*) {
    script().record("encoder_close");
    // Simulates a slow close. The call is recorded before the wait, and mutex is not held during
    // it, so calls from other threads can still be recorded; the packet callback stays set until
    // the wait is over.
    std::this_thread::sleep_for(script().close_time);
    std::lock_guard lock(script().mutex);
    script().packet_callback = nullptr;
    script().packet_user = nullptr;
    return QV_KERNEL_OK;
}
int encoder_submit(MediaKernel*, const uint8_t* bgra, int32_t stride, int32_t width, int32_t height,
                   uint64_t timestamp_us, int32_t force_key) {
    script().record("encoder_submit " + std::to_string(width) + "x" + std::to_string(height) + " stride " +
                    std::to_string(stride) + (force_key != 0 ? " key" : ""));
    if (script().submit_status != QV_KERNEL_OK) return script().submit_status;
    // The packet is delivered on the calling thread before the submit returns, and its bytes live
    // only for that call. The size check also protects the write to packet[0].
    if (script().packet_bytes > 0 && script().packet_callback != nullptr) {
        std::vector<uint8_t> packet(script().packet_bytes, 0x5A);
        // Carries the frame's first byte over, so a test can tell which shade a packet came from;
        // the other bytes are all 0x5A.
        packet[0] = bgra[0];
        script().packet_callback(packet.data(), packet.size(), 0, static_cast<int64_t>(timestamp_us),
                                 script().packet_user);
    }
    return QV_KERNEL_OK;
}
int encoder_request_keyframe(MediaKernel*) {
    script().record("encoder_request_keyframe");
    return QV_KERNEL_OK;
}
int encoder_set_bitrate(MediaKernel*, uint32_t kbps) {
    script().record("encoder_set_bitrate " + std::to_string(kbps));
    return QV_KERNEL_OK;
}
int encoder_set_fps(MediaKernel*, int32_t fps) {
    script().record("encoder_set_fps " + std::to_string(fps));
    return QV_KERNEL_OK;
}
// The size is recorded even when resize_status makes the call fail, so refused attempts show up
// too.
int encoder_resize(MediaKernel*, uint32_t width, uint32_t height) {
    script().record("encoder_resize " + std::to_string(width) + "x" + std::to_string(height));
    return script().resize_status;
}
}
