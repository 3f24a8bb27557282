#include "fake_kernel.hpp"

#include <cstdio>

namespace qv::host::testing {

FakeKernelScript& fake_kernel() {
    static FakeKernelScript script;
    return script;
}

}  // namespace qv::host::testing

namespace {

alignas(8) unsigned char kernel_storage[8];
MediaKernel* const the_kernel = reinterpret_cast<MediaKernel*>(kernel_storage);

qv::host::testing::FakeKernelScript& script() { return qv::host::testing::fake_kernel(); }

}  // namespace

extern "C" {
int kernel_create(MediaKernel** out, char* err, size_t errlen) {
    script().calls.push_back("kernel_create");
    *out = nullptr;
    if (script().create_status != QV_KERNEL_OK) {
        std::snprintf(err, errlen, "%s", script().create_reason.c_str());
        return script().create_status;
    }
    *out = the_kernel;
    return QV_KERNEL_OK;
}
void kernel_destroy(MediaKernel*) { script().calls.push_back("kernel_destroy"); }
int kernel_get_caps(MediaKernel*, KernelCaps* out) {
    *out = KernelCaps{QV_CAPS_ALWAYS, 3840, 2160, 60};
    return QV_KERNEL_OK;
}
int kernel_get_screen(MediaKernel*, int32_t* count, int32_t* width, int32_t* height) {
    script().calls.push_back("kernel_get_screen");
    if (script().screen_status != QV_KERNEL_OK) return script().screen_status;
    *count = script().count;
    *width = script().width;
    *height = script().height;
    return QV_KERNEL_OK;
}
int injector_start(MediaKernel*, uint32_t) {
    script().calls.push_back("injector_start");
    return script().injector_status;
}
int capture_start(MediaKernel*, const CaptureConfig*, FrameCallback, void*) { return QV_KERNEL_UNSUPPORTED; }
int encoder_open(MediaKernel*, const EncoderConfig*, PacketCallback, void*) { return QV_KERNEL_UNSUPPORTED; }
}
