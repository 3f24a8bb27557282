#include <windows.h>

#include "dismissal_close.hpp"

namespace qv::winui {

// WM_CLOSE is what the close box sends: the prompt and message boxes end as
// cancelled (a box with only OK as OK).
void post_window_close(void* window) { PostMessageW(static_cast<HWND>(window), WM_CLOSE, 0, 0); }

}  // namespace qv::winui
