#pragma once
// Files dropped on the picture window (Windows only): the window procedure
// hands WM_DROPFILES's handle here.
#include <cstdint>

namespace qv::viewer {

// Reads the drop's paths in the order it reports them (an index whose path
// cannot be read is skipped), releases the drop and queues the list for the
// current session's file sender.
void on_dropped_files(std::uintptr_t drop);

}  // namespace qv::viewer
