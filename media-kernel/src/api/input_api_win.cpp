// The inject entry points of the C interface: they only queue, for the
// kernel's injector thread.
#include "api/kernel_object.hpp"
#include "input/injector.hpp"

namespace {

// Shared path of the three inject functions, holding their null checks and exception guard.
// QV_KERNEL_OK means the event was queued, so a later failure to send it does not show in the
// result.
int push(MediaKernel* kernel, const InputEvent& event) {
    if (kernel == nullptr || !kernel->injector) return QV_KERNEL_BAD_ARGUMENT;
    return qv::kernel::guarded_call([&] {
        kernel->injector->push(event);
        return QV_KERNEL_OK;
    });
}

}  // namespace

extern "C" {

// The second parameter is unnamed and ignored, so its value has no effect.
int injector_start(MediaKernel* kernel, uint32_t) {
    if (kernel == nullptr || !kernel->injector) return QV_KERNEL_BAD_ARGUMENT;
    return qv::kernel::guarded_call([&] { return kernel->injector->start(); });
}

int inject_key(MediaKernel* kernel, int32_t virtual_key, int32_t flags) {
    // The fields are positional: a key leaves both coordinates 0 and uses the last two for code
    // and flags.
    return push(kernel, InputEvent{QV_INPUT_KEY, 0, 0, virtual_key, flags});
}

int inject_mouse(MediaKernel* kernel, int32_t x, int32_t y, int32_t reserved, int32_t buttons) {
    return push(kernel, InputEvent{QV_INPUT_MOUSE, x, y, reserved, buttons});
}

int inject_wheel(MediaKernel* kernel, int32_t horizontal, int32_t vertical) {
    // The wheel reuses the coordinate fields: horizontal 0 and vertical 120 queue {QV_INPUT_WHEEL,
    // 0, 120, 0, 0}.
    return push(kernel, InputEvent{QV_INPUT_WHEEL, horizontal, vertical, 0, 0});
}

}  // extern "C"
