#pragma once
// How the applications hold the media kernel: a shared handle whose last copy
// destroys the kernel, the error of a failed kernel call, and wrappers that
// turn the C interface's statuses and reason texts into results.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "qv/core/error.hpp"
#include "qv/media_kernel.h"

namespace qv::kernel {

class KernelError {
public:
    struct Call {
        std::int32_t code = 0;
        std::string msg;
        bool operator==(const Call&) const = default;
    };

    KernelError(Call call) : kind_(std::move(call)) {}

    const std::variant<Call>& kind() const { return kind_; }
    const Call& call() const { return std::get<Call>(kind_); }

    // "媒体内核调用失败：{code} {msg}"
    std::string display() const;
    // The structure form: Call { code: -7, msg: "内存不足" }
    std::string debug() const;
    qv::Error to_error() const { return qv::Error(display()); }

    bool operator==(const KernelError&) const = default;

private:
    std::variant<Call> kind_;
};

// A shared hold on one kernel; never null. Copies may live on any thread.
class KernelHandle {
public:
    // Takes ownership of a kernel made by kernel_create (not null).
    explicit KernelHandle(MediaKernel* kernel);

    MediaKernel* get() const { return kernel_.get(); }
    long use_count() const { return kernel_.use_count(); }

private:
    std::shared_ptr<MediaKernel> kernel_;
};

struct ScreenInfo {
    std::int32_t count = 1;
    std::int32_t width = 1280;
    std::int32_t height = 720;
    bool operator==(const ScreenInfo&) const = default;
};

// The reason in a kernel text buffer: bytes up to the first NUL, with every
// invalid UTF-8 sequence replaced by U+FFFD.
std::string kernel_text(const char* buffer, std::size_t size);

qv::Result<MediaKernel*, KernelError> create_kernel_call();
// All fields 0 when the kernel refuses.
KernelCaps get_caps_call(const KernelHandle& handle);

// Why the kernel has no Media Foundation.
struct MediaFoundationProblem {
    // This Windows has no Media Foundation at all (an N edition without the
    // Media Feature Pack, a server without the feature); else it is there
    // but failed, and `reason` says how.
    bool not_installed = true;
    std::string reason;  // the kernel's words: what failed, with its code
    bool operator==(const MediaFoundationProblem&) const = default;
};
// Nothing when the kernel started Media Foundation.
std::optional<MediaFoundationProblem> media_foundation_problem_call(const KernelHandle& handle);
// One screen of 1280 x 720 when the kernel refuses.
ScreenInfo get_screen_call(const KernelHandle& handle);
qv::Result<void, KernelError> start_injector_call(const KernelHandle& handle);
qv::Result<void, KernelError> open_encoder_call(const KernelHandle& handle, const EncoderConfig& config,
                                                PacketCallback callback, void* user);
qv::Result<void, KernelError> start_capture_call(const KernelHandle& handle, const CaptureConfig& config,
                                                 FrameCallback callback, void* user);

}  // namespace qv::kernel
