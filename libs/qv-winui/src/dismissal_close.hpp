#pragma once
// Asks a native window to close from any thread, as its close box would.

namespace qv::winui {

void post_window_close(void* window);

}  // namespace qv::winui
