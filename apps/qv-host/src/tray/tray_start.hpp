#pragma once
// What start-up hands to the tray thread once: the values its commands and
// the main window read for the rest of the process.
#include <string>

#include "base/shared_state.hpp"
#include "qv/core/files.hpp"

namespace qv::host {

struct TrayStart {
    SharedCode code_state;
    fs::path credential_path;
    std::string fingerprint;
    fs::path code_path;
    SharedSendQueue send_queue;
};

}  // namespace qv::host
