#pragma once
// Host services that record what start-up asked of them, in order, with the
// lines it printed; each answer can be scripted.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "main/host_services.hpp"

namespace qv::host::testing {

struct HostRecorder {
    std::vector<std::string> calls;
    std::vector<std::string> out;
    std::vector<std::string> err;
    std::vector<std::pair<std::string, std::string>> boxes;  // caption, text
    std::vector<std::string> generated;
    std::vector<Args> relaunched;
    std::vector<Args> waited_for;  // arguments of elevated copies waited for
    std::vector<Args> installed;
    std::vector<TrayStart> trays;
    std::optional<HostContext> served;  // a copy of the context the controller loop was given

    bool errors_on_output = true;
    bool elevated = false;
    bool elevation_allowed = true;
    bool relaunch_starts = false;
    // What came of the elevated copy of an autostart command (by default: it did not start).
    winui::WaitedCopy elevated_copy;
    bool running = false;
    // A build that pins a signalling server: a named one is accepted.
    std::vector<std::string> signal_pins{std::string(64, '0')};
    bool mutex_owned = true;
    bool takeover_owns = true;
    bool install_ok = true;
    bool uninstall_ok = true;
    bool firewall_starts = true;

    HostServices services();
};

}  // namespace qv::host::testing
