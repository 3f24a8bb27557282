// The capture entry points of the C interface, over the kernel's capturer.
#include <windows.h>

#include "api/kernel_object.hpp"
#include "capture/capture.hpp"

extern "C" {

int kernel_get_screen(MediaKernel* kernel, int32_t* count, int32_t* width, int32_t* height) {
    if (kernel == nullptr) return QV_KERNEL_BAD_ARGUMENT;
    // The whole virtual desktop is reported as one screen, so two 1920x1080 monitors side by side
    // give count 1, width 3840 and height 1080. Each out pointer may be null on its own and is
    // then skipped.
    if (count != nullptr) *count = 1;
    if (width != nullptr) *width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    if (height != nullptr) *height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    return QV_KERNEL_OK;
}

int capture_start(MediaKernel* kernel, const CaptureConfig* config, FrameCallback callback, void* user) {
    if (kernel == nullptr || config == nullptr || callback == nullptr) return QV_KERNEL_BAD_ARGUMENT;
    // A kernel without a capturer is a wrong state here, while capture_stop and
    // capture_request_frame answer it with QV_KERNEL_BAD_ARGUMENT.
    if (!kernel->capturer) return QV_KERNEL_WRONG_STATE;
    // The device and context go on as they stand: both are null when create_device got neither a
    // hardware nor a WARP device.
    return qv::kernel::guarded_call(
        [&] { return kernel->capturer->start(*config, callback, user, kernel->device, kernel->context); });
}

int capture_stop(MediaKernel* kernel) {
    if (kernel == nullptr || !kernel->capturer) return QV_KERNEL_BAD_ARGUMENT;
    return qv::kernel::guarded_call([&] {
        kernel->capturer->stop();
        return QV_KERNEL_OK;
    });
}

int capture_request_frame(MediaKernel* kernel) {
    if (kernel == nullptr || !kernel->capturer) return QV_KERNEL_BAD_ARGUMENT;
    kernel->capturer->request_frame();
    return QV_KERNEL_OK;
}

}  // extern "C"
