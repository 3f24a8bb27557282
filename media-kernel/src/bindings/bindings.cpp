#include "qv/kernel/bindings.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "bindings/bindings_detail.hpp"
#include "qv/core/utf.hpp"

namespace qv::kernel {
namespace {

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                out += fmt::format("\\u{{{:x}}}", byte);
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::unexpected<KernelError> call_failed(int status, const CallText& buffer) {
    return std::unexpected(KernelError(KernelError::Call{status, kernel_text(buffer.data(), buffer.size())}));
}

std::string KernelError::display() const { return fmt::format("媒体内核调用失败：{} {}", call().code, call().msg); }

std::string KernelError::debug() const {
    return fmt::format("Call {{ code: {}, msg: {} }}", call().code, debug_quoted(call().msg));
}

KernelHandle::KernelHandle(MediaKernel* kernel) : kernel_(kernel, [](MediaKernel* k) { kernel_destroy(k); }) {}

std::string kernel_text(const char* buffer, std::size_t size) {
    const void* nul = std::memchr(buffer, '\0', size);
    const std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer) : size;
    return qv::utf16_to_utf8(qv::utf8_to_utf16(std::string_view(buffer, length)));
}

qv::Result<MediaKernel*, KernelError> create_kernel_call() {
    CallText buffer{};
    MediaKernel* kernel = nullptr;
    const int status = kernel_create(&kernel, buffer.data(), buffer.size());
    if (status != QV_KERNEL_OK) return call_failed(status, buffer);
    if (kernel == nullptr)
        return std::unexpected(KernelError(KernelError::Call{QV_KERNEL_NO_MEMORY, "内核返回了空句柄"}));
    return kernel;
}

KernelCaps get_caps_call(const KernelHandle& handle) {
    KernelCaps caps{};
    if (kernel_get_caps(handle.get(), &caps) != QV_KERNEL_OK) return KernelCaps{};
    return caps;
}

std::optional<MediaFoundationProblem> media_foundation_problem_call(const KernelHandle& handle) {
    CallText buffer{};
    const int status = kernel_get_media_foundation_problem(handle.get(), buffer.data(), buffer.size());
    if (status == QV_KERNEL_OK) return std::nullopt;
    return MediaFoundationProblem{status == QV_KERNEL_UNSUPPORTED, kernel_text(buffer.data(), buffer.size())};
}

ScreenInfo get_screen_call(const KernelHandle& handle) {
    ScreenInfo screen;
    if (kernel_get_screen(handle.get(), &screen.count, &screen.width, &screen.height) != QV_KERNEL_OK)
        return ScreenInfo{};
    return screen;
}

qv::Result<void, KernelError> start_injector_call(const KernelHandle& handle) {
    CallText buffer{};
    const int status = injector_start(handle.get(), 0);
    if (status != QV_KERNEL_OK) return call_failed(status, buffer);
    return {};
}

qv::Result<void, KernelError> start_capture_call(const KernelHandle& handle, const CaptureConfig& config,
                                                 FrameCallback callback, void* user) {
    CallText buffer{};
    const int status = capture_start(handle.get(), &config, callback, user);
    if (status != QV_KERNEL_OK) return call_failed(status, buffer);
    return {};
}

}  // namespace qv::kernel
