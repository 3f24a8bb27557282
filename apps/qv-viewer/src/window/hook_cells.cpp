#include "window/hook_cells.hpp"

namespace qv::viewer {

std::atomic<bool> toast_request_shown{false};
ClipSendProgress clip_send_progress;

}  // namespace qv::viewer
