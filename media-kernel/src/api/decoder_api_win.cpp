// The decoder entry points of the C interface, over the kernel's decoder slot.
#include "api/kernel_object.hpp"
#include "decode/mf_decoder_win.hpp"

extern "C" {

int decoder_open(MediaKernel* kernel, const DecodeConfig* config, DecodedCallback callback, void* user) {
    using namespace qv::kernel;
    if (kernel == nullptr || config == nullptr || callback == nullptr) return QV_KERNEL_BAD_ARGUMENT;
    if (config->flags != 0) {
        report_decoder_problem("decode_cfg.flags 必须为 0");
        return QV_KERNEL_BAD_ARGUMENT;
    }
    return guarded_call([&] {
        const int status = kernel->decoder.open([&](std::unique_ptr<KernelDecoder>& made) {
            return open_mf_decoder(kernel->media_foundation, kernel->media_foundation_fault.text, callback, user, made);
        });
        if (status == QV_KERNEL_WRONG_STATE) report_decoder_problem("解码器已经打开");
        return status;
    });
}

int decoder_decode(MediaKernel* kernel, const uint8_t* data, size_t length, int32_t is_key, uint64_t timestamp_us) {
    using namespace qv::kernel;
    if (kernel == nullptr || data == nullptr || length == 0) return QV_KERNEL_BAD_ARGUMENT;
    return guarded_call([&] { return kernel->decoder.decode(data, length, is_key != 0, timestamp_us); });
}

int decoder_get_stats(MediaKernel* kernel, uint64_t out[4]) {
    using namespace qv::kernel;
    if (kernel == nullptr) return QV_KERNEL_BAD_ARGUMENT;
    if (out == nullptr) return QV_KERNEL_WRONG_STATE;
    return guarded_call([&] { return kernel->decoder.stats(out); });
}

int decoder_close(MediaKernel* kernel) {
    if (kernel == nullptr) return QV_KERNEL_BAD_ARGUMENT;
    return qv::kernel::guarded_call([&] { return kernel->decoder.close(); });
}

}  // extern "C"
