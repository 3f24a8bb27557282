#pragma once
// What the injector's thread hands each queued event to on Windows.
#include "qv/media_kernel.h"

namespace qv::kernel {

// One SendInput call per record of the event's translation; results are not checked.
void send_input_event(const InputEvent& event);

}  // namespace qv::kernel
