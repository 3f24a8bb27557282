#pragma once
// Windows only: the real services behind the viewer's entry.
#include <asio/any_io_executor.hpp>

#include "session/entry.hpp"

namespace qv::viewer {

// `blocking` runs the dialogs, prompts and boxes off the runtime's workers.
ViewerServices windows_viewer_services(asio::any_io_executor blocking);

}  // namespace qv::viewer
