// The inject entry points and the sender that turns queued events into SendInput calls.
#include <windows.h>

#include "api/kernel_object.hpp"
#include "input/injector.hpp"
#include "input/input_translation.hpp"

namespace qv::kernel {

// Runs on the injector thread, one SendInput call per record; results are not checked.
void send_input_event(const InputEvent& event) {
    const VirtualScreen screen{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                               GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    const SyntheticInputs inputs = translate_input(event, screen);
    for (std::size_t i = 0; i < inputs.count; ++i) {
        const SyntheticInput& record = inputs.records[i];
        INPUT input{};
        if (record.keyboard) {
            input.type = INPUT_KEYBOARD;
            input.ki.wVk = record.virtual_key;
            input.ki.dwFlags = record.flags;
        } else {
            input.type = INPUT_MOUSE;
            input.mi.dx = record.dx;
            input.mi.dy = record.dy;
            input.mi.mouseData = static_cast<DWORD>(record.mouse_data);
            input.mi.dwFlags = record.flags;
        }
        SendInput(1, &input, sizeof input);
    }
}

}  // namespace qv::kernel

namespace {

int push(MediaKernel* kernel, const InputEvent& event) {
    if (kernel == nullptr || !kernel->injector) return QV_KERNEL_BAD_ARGUMENT;
    return qv::kernel::guarded_call([&] {
        kernel->injector->push(event);
        return QV_KERNEL_OK;
    });
}

}  // namespace

extern "C" {

int injector_start(MediaKernel* kernel, uint32_t) {
    if (kernel == nullptr || !kernel->injector) return QV_KERNEL_BAD_ARGUMENT;
    return qv::kernel::guarded_call([&] { return kernel->injector->start(); });
}

int inject_key(MediaKernel* kernel, int32_t virtual_key, int32_t flags) {
    return push(kernel, InputEvent{QV_INPUT_KEY, 0, 0, virtual_key, flags});
}

int inject_mouse(MediaKernel* kernel, int32_t x, int32_t y, int32_t reserved, int32_t buttons) {
    return push(kernel, InputEvent{QV_INPUT_MOUSE, x, y, reserved, buttons});
}

int inject_wheel(MediaKernel* kernel, int32_t horizontal, int32_t vertical) {
    return push(kernel, InputEvent{QV_INPUT_WHEEL, horizontal, vertical, 0, 0});
}

}  // extern "C"
