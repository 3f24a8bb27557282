#pragma once
// A viewer session after authentication: the --out file, the picture window,
// the media kernel with its presenter and decoder, the channel tasks, the
// video receive loop, and the teardown in a fixed order, on success and on
// failure alike: the window procedure loses the kernel before the decoder
// closes, the window thread ends before the kernel goes, and the host always
// sees the connection closed.
#include <functional>

#include <asio/awaitable.hpp>

#include "core/output.hpp"
#include "core/session_end.hpp"
#include "qv/core/error.hpp"
#include "session/session.hpp"
#include "video/receive_loop.hpp"
#include "window/session_window.hpp"

namespace qv::viewer {

struct ViewerSessionServices {
    ViewerOutput out;
    // Starts the picture window thread; used when the options ask for a window.
    WindowStarter start_window;
    // Whether QV_TRACE_VIDEO is on.
    std::function<bool()> trace_video = trace_video_requested;
};

// Runs the session after authentication until the window closes, the time
// limit passes or the connection ends. A connection the host closed because
// it could not start the session (its encoder or capture) is an error that
// names the host's step, after the session's report was printed.
asio::awaitable<Result<SessionEnd>> run_viewer_session(AuthenticatedHost& session, ViewerSessionServices services);

}  // namespace qv::viewer
