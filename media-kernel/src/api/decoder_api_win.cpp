// The decoder entry points of the C interface, over the kernel's decoder slot.
#include <string>

#include "api/kernel_object.hpp"
#include "base/error_text.hpp"
#include "base/kernel_log.hpp"
#include "base/kernel_switches.hpp"
#include "decode/decoder_choice.hpp"
#include "decode/mf_decoder_win.hpp"
#include "decode/openh264_decoder.hpp"

namespace qv::kernel {
namespace {

// Only builds the two openers, Media Foundation first and OpenH264 second; nothing is opened until
// open_chosen_decoder calls one. The lambdas capture by value because they are returned and
// outlive this call's parameters.
DecoderOpeners decoder_openers(MediaKernel* kernel, DecodedCallback callback, void* user) {
    return {
        [=](std::unique_ptr<KernelDecoder>& made, std::string& reason) {
            // When Media Foundation did not start, the pointer is null and the fault text holds
            // the reason that kernel_create stored.
            return open_mf_decoder(kernel->media_foundation, kernel->media_foundation_fault.text, callback, user,
                                   made, reason);
        },
        [=](std::unique_ptr<KernelDecoder>& made, std::string& reason) {
            // The DLL is asked for only when this opener runs, so a machine without it can still
            // create a kernel and use the other decoder.
            const auto library = OpenH264Module::load();
            if (!library) {
                reason = "找不到 OpenH264 DLL（openh264.dll）";
                return QV_KERNEL_UNSUPPORTED;
            }
            return open_openh264_decoder(*library, callback, user, made, reason);
        },
    };
}

}  // namespace
}  // namespace qv::kernel

extern "C" {

int decoder_open(MediaKernel* kernel, const DecodeConfig* config, DecodedCallback callback, void* user) {
    using namespace qv::kernel;
    if (kernel == nullptr || config == nullptr || callback == nullptr) return QV_KERNEL_BAD_ARGUMENT;
    // Any nonzero flag is refused before the decoder slot is touched, so a decoder that is already
    // open is not affected.
    if (config->flags != 0) {
        debugger_output("decode_cfg.flags 必须为 0");
        return QV_KERNEL_BAD_ARGUMENT;
    }
    return guarded_call([&] {
        // Stays empty when the slot refuses before it calls the lambda below, which is how the
        // code after the open tells a refusal from an attempt.
        std::optional<DecoderChoice> chosen;
        const int status = kernel->decoder.open([&](std::unique_ptr<KernelDecoder>& made) {
            const OpenedDecoder opened = open_chosen_decoder(decoder_choice(), decoder_openers(kernel, callback, user),
                                                             made);
            // Taken over before the status is returned, so the choice and its reason can be logged
            // and remembered even when the open failed.
            chosen = opened.choice;
            return opened.status;
        });
        if (chosen) {
            dec_log("解码器选择：%s（%s）",
                    chosen->kind == QV_DECODER_MEDIA_FOUNDATION ? "Media Foundation"
                    : chosen->kind == QV_DECODER_OPENH264       ? "OpenH264"
                                                                : "无",
                    chosen->why.c_str());
            // Kept in the slot for decoder_get_choice, which reads it back later.
            kernel->decoder.remember_choice(chosen->kind, chosen->why);
        } else if (status == QV_KERNEL_WRONG_STATE) {
            // Reached only when no choice was made, so an opener that itself returns
            // QV_KERNEL_WRONG_STATE along with a choice is not reported as a decoder already open.
            debugger_output("解码器已经打开");
        }
        return status;
    });
}

// Empty input is rejected here and never reaches the slot. Any nonzero is_key marks a key frame.
int decoder_decode(MediaKernel* kernel, const uint8_t* data, size_t length, int32_t is_key, uint64_t timestamp_us) {
    using namespace qv::kernel;
    if (kernel == nullptr || data == nullptr || length == 0) return QV_KERNEL_BAD_ARGUMENT;
    return guarded_call([&] { return kernel->decoder.decode(data, length, is_key != 0, timestamp_us); });
}

int decoder_get_stats(MediaKernel* kernel, uint64_t out[4]) {
    using namespace qv::kernel;
    if (kernel == nullptr) return QV_KERNEL_BAD_ARGUMENT;
    // A null out gives QV_KERNEL_WRONG_STATE, unlike the null kernel above. The array bound in the
    // signature is not enforced by the language, so the caller must provide room for four values.
    if (out == nullptr) return QV_KERNEL_WRONG_STATE;
    return guarded_call([&] { return kernel->decoder.stats(out); });
}

int decoder_close(MediaKernel* kernel) {
    if (kernel == nullptr) return QV_KERNEL_BAD_ARGUMENT;
    // tear_down also calls this entry point and ignores the status.
    return qv::kernel::guarded_call([&] { return kernel->decoder.close(); });
}

int decoder_get_choice(MediaKernel* kernel, int32_t* kind, char* why, size_t whylen) {
    using namespace qv::kernel;
    if (kernel == nullptr || kind == nullptr) return QV_KERNEL_BAD_ARGUMENT;
    return guarded_call([&] {
        const auto choice = kernel->decoder.last_choice();
        // Until decoder_open has remembered a choice there is nothing to report, and neither kind
        // nor why is written.
        if (!choice) return QV_KERNEL_WRONG_STATE;
        *kind = choice->first;
        copy_error_text(why, whylen, choice->second);
        return QV_KERNEL_OK;
    });
}

}  // extern "C"
