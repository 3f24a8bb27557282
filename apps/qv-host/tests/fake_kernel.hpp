#pragma once
// A scripted stand-in for the media kernel's C interface, for tests that run
// the host without a screen: it records which entry points were called, in
// order, keeps the callbacks the host hands it so a test can play the
// capture and the encoder, and can answer a submitted frame with a packet.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv/kernel/bindings.hpp"
#include "qv/media_kernel.h"

namespace qv::host::testing {

struct FakeKernelScript {
    int create_status = QV_KERNEL_OK;
    std::string create_reason;
    int screen_status = QV_KERNEL_OK;
    std::int32_t count = 1;
    std::int32_t width = 1920;
    std::int32_t height = 1080;
    int injector_status = QV_KERNEL_OK;
    int encoder_open_status = QV_KERNEL_OK;
    int capture_start_status = QV_KERNEL_OK;
    int submit_status = QV_KERNEL_OK;
    int resize_status = QV_KERNEL_OK;
    std::uint32_t caps_flags = QV_CAPS_ALWAYS;  // what kernel_get_caps reports
    // What kernel_get_media_foundation_problem answers, and its text.
    int media_foundation_status = QV_KERNEL_OK;
    std::string media_foundation_reason;
    // Media Foundation missing (QV_KERNEL_UNSUPPORTED) or failed
    // (QV_KERNEL_CREATE_FAILED) for the reason given: caps and answer together.
    void without_media_foundation(int status, std::string reason);
    // When set, every accepted submission is answered at once with a packet
    // of this many bytes (the first being the frame's first byte), as a
    // synchronous encoder does.
    std::size_t packet_bytes = 0;
    // How long encoder_close blocks its caller, as a close that waits for a
    // rebuild under way does.
    std::chrono::milliseconds close_time{0};

    // Written by the kernel calls (any thread); read by tests once the calls settled.
    std::mutex mutex;
    std::vector<std::string> calls;
    EncoderConfig encoder_config{};
    CaptureConfig capture_config{};
    PacketCallback packet_callback = nullptr;
    void* packet_user = nullptr;
    FrameCallback frame_callback = nullptr;
    void* frame_user = nullptr;

    // Held while a frame is delivered: capture_stop waits for a delivery in
    // progress, as the real kernel joins its capture thread.
    std::mutex capture_mutex;

    void record(std::string call);
    // Plays the capture: hands the frame to the callback capture_start was
    // given; false when capture is not running.
    bool deliver_frame(const FrameInfo& frame);
    // When each call was made, in the order of `calls`.
    std::vector<std::chrono::steady_clock::time_point> call_times;
    std::vector<std::string> calls_now();
    // Back to the defaults, keeping nothing of earlier tests.
    void reset();
};

FakeKernelScript& fake_kernel();

// A kernel made through the stand-in's kernel_create, as the host holds one.
kernel::KernelHandle fake_handle();

// Plays a changing screen of `width` x `height` into the fake kernel every
// 20 ms, from its own thread, until destroyed.
class CaptureThread {
public:
    CaptureThread(std::uint32_t width, std::uint32_t height);
    ~CaptureThread();
    CaptureThread(const CaptureThread&) = delete;
    CaptureThread& operator=(const CaptureThread&) = delete;

private:
    void run();
    std::uint32_t width_;
    std::uint32_t height_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qv::host::testing
