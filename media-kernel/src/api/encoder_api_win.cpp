// The encoder entry points of the C interface: a facade over the kernel's
// encoder slot, which holds whichever backend opened.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "api/kernel_object.hpp"
#include "base/kernel_log.hpp"
#include "base/kernel_switches.hpp"
#include "encode/mf/mf_encoder_win.hpp"
#include "encode/openh264/openh264_loader_win.hpp"

namespace {

using namespace qv::kernel;

// The function-local static is built once, on the first call, and lives until the process ends, so
// the returned reference stays valid after the entry point that passed it on has returned.
const DebugOutput& debug_output() {
    static const DebugOutput output = [](std::string_view line) { debugger_output(line); };
    return output;
}

}  // namespace

extern "C" {

// Only the kernel is checked here; config and callback go to the slot as they came.
int encoder_open(MediaKernel* kernel, const EncoderConfig* config, PacketCallback callback, void* user) {
    if (kernel == nullptr) return QV_KERNEL_BAD_ARGUMENT;
    return guarded_call([&] {
        // The OpenH264 opener needs nothing from the kernel and is passed as a plain function. The
        // Media Foundation one is wrapped in a lambda that adds the kernel's state to the common
        // signature.
        const EncoderOpeners openers{
            open_openh264_encoder,
            [kernel](const EncoderConfig* c, PacketCallback cb, void* u, char* err, std::size_t errlen) {
                // The abandoned-thread record is handed over so that an encode thread still
                // running after a close can be counted; tear_down reads that count before it
                // decides on MFShutdown.
                return open_mf_encoder(kernel->media_foundation, kernel->media_foundation_fault.text,
                                       kernel->caps.flags, kernel->abandoned_encode_threads, c, cb, u, err, errlen);
            }};
        // encoder_choice() is asked on each open, while openers lives only until this call
        // returns.
        return kernel->encoder.open(config, callback, user, encoder_choice(), openers, debug_output());
    });
}

int encoder_close(MediaKernel* kernel) {
    if (kernel == nullptr) return QV_KERNEL_BAD_ARGUMENT;
    return guarded_call([&] { return kernel->encoder.close(); });
}

int encoder_submit(MediaKernel* kernel, const uint8_t* bgra, int32_t stride, int32_t width, int32_t height,
                   uint64_t timestamp_us, int32_t force_key) {
    if (kernel == nullptr) return QV_KERNEL_BAD_ARGUMENT;
    return guarded_call([&] {
        // The braces fill the slot's argument by position, so their order must follow that type's
        // fields. The pixel pointer and sizes are not checked on this side.
        return kernel->encoder.submit({bgra, stride, width, height, timestamp_us, force_key}, debug_output());
    });
}

int encoder_request_keyframe(MediaKernel* kernel) {
    if (kernel == nullptr) return QV_KERNEL_BAD_ARGUMENT;
    // Whether an encoder is open is not looked at here or in the setters below; the slot's status
    // is returned unchanged.
    return guarded_call([&] { return kernel->encoder.request_keyframe(); });
}

int encoder_set_bitrate(MediaKernel* kernel, uint32_t kbps) {
    if (kernel == nullptr) return QV_KERNEL_BAD_ARGUMENT;
    return guarded_call([&] { return kernel->encoder.set_bitrate(kbps); });
}

int encoder_set_fps(MediaKernel* kernel, int32_t fps) {
    if (kernel == nullptr) return QV_KERNEL_BAD_ARGUMENT;
    return guarded_call([&] { return kernel->encoder.set_fps(fps); });
}

int encoder_resize(MediaKernel* kernel, uint32_t width, uint32_t height) {
    if (kernel == nullptr) return QV_KERNEL_BAD_ARGUMENT;
    return guarded_call([&] { return kernel->encoder.resize(width, height); });
}

}  // extern "C"
