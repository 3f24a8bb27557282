#pragma once
// Where a session starts its channel tasks. Each task owns its own streams
// and ends when the connection closes, so the session keeps no handle on it;
// a failing task ends only itself.
#include <memory>

#include <asio/any_io_executor.hpp>

#include "core/options.hpp"
#include "core/output.hpp"
#include "core/send_backlog.hpp"
#include "qv/net/quic_connection.hpp"
#include "video/decode_path.hpp"

namespace qv::viewer {

struct ChannelStart {
    asio::any_io_executor executor;
    net::Connection connection;
    const ViewerOptions& options;
    std::shared_ptr<VideoSize> size;
    bool has_window = false;
    ViewerOutput out;  // where the tasks print
    // The run's --send-file paths not yet sent; the file sender settles them.
    std::shared_ptr<SendFileBacklog> send_backlog;
};

// The clipboard-file banner's animation task, started in every session right
// after the window step, with or without a window.
void start_banner_task(const ChannelStart& start);

// The teardown's end of the banner: its animation stops and every question
// still waiting is let go.
void stop_banner_task();

// The tasks that follow the decoder, in this order: input, clipboard text,
// preferences, clipboard-file mode, incoming streams, file sender.
void start_channel_tasks(const ChannelStart& start);

}  // namespace qv::viewer
