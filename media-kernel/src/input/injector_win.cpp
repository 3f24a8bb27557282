// The sender that turns queued events into SendInput calls.
#include "input/send_input_win.hpp"

#include <windows.h>

#include "input/input_translation.hpp"

namespace qv::kernel {

// Runs on the injector thread.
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
