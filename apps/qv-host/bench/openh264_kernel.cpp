// The media kernel's encoder entry points for the native bench, backed by the
// kernel's own OpenH264 backend linked in; capture and the rest do nothing.
#include "openh264_kernel.hpp"

#include <memory>
#include <mutex>

#include "openh264_linked.hpp"

namespace {

// Implements the media kernel's C interface with a single encoder shared by the whole process. The
// handle callers get is only the address of this small aligned storage; no function here looks
// behind it. encoder_open fills the shared pointer, and the other encoder calls act on it
// whichever handle is passed. Until an open succeeds, and again after a close, submitting frames
// or changing settings returns QV_KERNEL_WRONG_STATE.
alignas(8) unsigned char kernel_storage[8];
MediaKernel* const the_kernel = reinterpret_cast<MediaKernel*>(kernel_storage);

std::unique_ptr<qv::kernel::EncoderBackend> encoder;

}  // namespace

namespace qv::host::bench {

MediaKernel* bench_kernel() { return the_kernel; }

}  // namespace qv::host::bench

extern "C" {
int kernel_create(MediaKernel** out, char*, size_t) {
    *out = the_kernel;
    return QV_KERNEL_OK;
}
void kernel_destroy(MediaKernel*) {}
int kernel_get_caps(MediaKernel*, KernelCaps* out) {
    *out = KernelCaps{};
    return QV_KERNEL_OK;
}
// Its caps name no missing Media Foundation: nothing to explain.
int kernel_get_media_foundation_problem(MediaKernel*, char*, size_t) { return QV_KERNEL_OK; }
int kernel_get_screen(MediaKernel*, int32_t*, int32_t*, int32_t*) { return QV_KERNEL_UNSUPPORTED; }
int injector_start(MediaKernel*, uint32_t) { return QV_KERNEL_UNSUPPORTED; }
int capture_start(MediaKernel*, const CaptureConfig*, FrameCallback, void*) { return QV_KERNEL_UNSUPPORTED; }
int capture_stop(MediaKernel*) { return QV_KERNEL_OK; }
int capture_request_frame(MediaKernel*) { return QV_KERNEL_OK; }
int encoder_open(MediaKernel*, const EncoderConfig* config, PacketCallback callback, void* user) {
    char reason[256] = {};
    auto opened =
        qv::kernel::OpenH264Encoder::open(qv::kernel::linked_openh264(), config, callback, user, reason, sizeof reason);
    // A failed open returns before the shared pointer is touched, so an encoder that was already
    // open stays in place; the reason text is dropped and only the status reaches the caller.
    if (opened.status != QV_KERNEL_OK) return opened.status;
    encoder = std::move(opened.encoder);
    return QV_KERNEL_OK;
}
int encoder_close(MediaKernel*) {
    // The encoder is closed before it is destroyed. Closing with none open, or twice, also returns
    // QV_KERNEL_OK.
    if (encoder) encoder->close();
    encoder.reset();
    return QV_KERNEL_OK;
}
int encoder_submit(MediaKernel*, const uint8_t* bgra, int32_t stride, int32_t width, int32_t height,
                   uint64_t timestamp_us, int32_t force_key) {
    if (!encoder) return QV_KERNEL_WRONG_STATE;
    char reason[256] = {};
    return encoder->submit({bgra, stride, width, height, timestamp_us, force_key}, reason, sizeof reason);
}
int encoder_request_keyframe(MediaKernel*) { return encoder ? encoder->request_keyframe() : QV_KERNEL_WRONG_STATE; }
int encoder_set_bitrate(MediaKernel*, uint32_t kbps) {
    return encoder ? encoder->set_bitrate(kbps) : QV_KERNEL_WRONG_STATE;
}
int encoder_set_fps(MediaKernel*, int32_t fps) { return encoder ? encoder->set_fps(fps) : QV_KERNEL_WRONG_STATE; }
int encoder_resize(MediaKernel*, uint32_t width, uint32_t height) {
    return encoder ? encoder->resize(width, height) : QV_KERNEL_WRONG_STATE;
}
}
