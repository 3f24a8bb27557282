#pragma once
// The values the tray thread, its commands and the main window read: handed
// over once by start-up, readable from any thread afterwards.
#include "qv/core/files.hpp"
#include "tray/tray_start.hpp"

namespace qv::host {

struct TrayContext {
    TrayStart start;
    fs::path log_path;  // connections.log
};

// Stores the values (the first call wins, later calls change nothing) and
// points the connection log at the default folder's log/connections.log,
// whatever --auth-file says. Returns the stored context.
const TrayContext& install_tray_context(TrayStart start);

// Nothing before install_tray_context.
const TrayContext* tray_context();

}  // namespace qv::host
