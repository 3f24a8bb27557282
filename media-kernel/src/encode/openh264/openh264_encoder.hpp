#pragma once
// The OpenH264 backend: a software encoder that runs on the submitting
// thread (baseline profile, one layer, constant bitrate). Where its entry
// points come from is the platform's business: loaded from a DLL on Windows,
// linked in natively for the tests and the bench.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wels/codec_api.h>

#include "encode/encoder_slot.hpp"
#include "qv/media_kernel.h"

namespace qv::kernel {

struct OpenH264Library {
    using CreateFn = int (*)(ISVCEncoder** encoder);
    using DestroyFn = void (*)(ISVCEncoder* encoder);
    using VersionFn = void (*)(OpenH264Version* version);

    CreateFn create = nullptr;
    DestroyFn destroy = nullptr;
    VersionFn version = nullptr;  // WelsGetCodecVersionEx, when the library has it
    // Holds the loaded module; released after the encoder instance is gone.
    std::shared_ptr<void> module;
};

constexpr std::uint32_t openh264_default_kbps = 4000;

class OpenH264Encoder final : public EncoderBackend {
public:
    // Opens an encoder on `library`; texts and statuses as the C interface
    // expects them ("OpenH264 要求偶数宽高" -1, "OpenH264 初始化失败（导出函数缺失）" -2, ...).
    static OpenedEncoder open(OpenH264Library library, const EncoderConfig* config, PacketCallback callback, void* user,
                              char* err, std::size_t errlen);

    ~OpenH264Encoder() override;

    int submit(const SubmittedFrame& frame, char* err, std::size_t errlen) override;
    int request_keyframe() override;
    // 0 kbps, or a value the library refuses: -1, the old rate stays.
    int set_bitrate(std::uint32_t kbps) override;
    int set_fps(std::int32_t fps) override;
    int resize(std::uint32_t width, std::uint32_t height) override;
    void close() override;

    std::int64_t frame_count() const { return frame_count_; }

private:
    OpenH264Encoder() = default;

    OpenH264Library library_;
    ISVCEncoder* instance_ = nullptr;
    PacketCallback callback_ = nullptr;
    void* user_ = nullptr;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t fps_ = 30;
    std::uint32_t kbps_ = openh264_default_kbps;
    std::uint64_t key_interval_ = 60;
    std::vector<std::uint8_t> i420_;
    std::vector<std::uint8_t> output_;
    std::atomic<bool> key_requested_{false};
    std::int64_t frame_count_ = 0;
    std::int64_t last_timestamp_us_ = 0;
    // Submissions run one at a time, packet callback included. The library
    // calls have a lock of their own, not held during the callback, so that
    // a bitrate change from inside the callback does not wait on itself.
    std::mutex submit_mutex_;
    std::mutex instance_mutex_;
};

}  // namespace qv::kernel
