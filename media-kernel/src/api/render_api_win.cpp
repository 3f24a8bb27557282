// The render entry points of the C interface, over the kernel's presenter.
#include "api/kernel_object.hpp"
#include "present/presenter.hpp"

extern "C" {

int render_attach(MediaKernel* kernel, const RenderTarget* target) {
    // The target's window is checked along with the pointers, so the presenter is never asked to
    // attach to a null window.
    if (kernel == nullptr || target == nullptr || target->window == nullptr) return QV_KERNEL_BAD_ARGUMENT;
    // A missing presenter is a wrong state only here; the other render calls answer it with
    // QV_KERNEL_BAD_ARGUMENT.
    if (!kernel->presenter) return QV_KERNEL_WRONG_STATE;
    return qv::kernel::guarded_call([&] { return kernel->presenter->attach(*target); });
}

int render_present(MediaKernel* kernel, const uint8_t* bgra, int32_t stride, uint64_t reserved, int32_t width,
                   int32_t height) {
    if (kernel == nullptr || !kernel->presenter) return QV_KERNEL_BAD_ARGUMENT;
    // The pixel pointer, stride and sizes are passed on unchecked, and the presenter's status
    // comes back unless an exception replaces it.
    return qv::kernel::guarded_call([&] { return kernel->presenter->present(bgra, stride, reserved, width, height); });
}

int render_repaint(MediaKernel* kernel) {
    if (kernel == nullptr || !kernel->presenter) return QV_KERNEL_BAD_ARGUMENT;
    return qv::kernel::guarded_call([&] { return kernel->presenter->repaint(); });
}

int render_set_fast_scaling(MediaKernel* kernel, int32_t on) {
    if (kernel == nullptr || !kernel->presenter) return QV_KERNEL_BAD_ARGUMENT;
    // Any nonzero value switches fast scaling on.
    kernel->presenter->set_fast_scaling(on != 0);
    return QV_KERNEL_OK;
}

int render_detach(MediaKernel* kernel) {
    if (kernel == nullptr || !kernel->presenter) return QV_KERNEL_BAD_ARGUMENT;
    kernel->presenter->detach();
    return QV_KERNEL_OK;
}

}  // extern "C"
