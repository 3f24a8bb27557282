#pragma once
// The services start-up calls beyond the libraries: elevation, the instance
// mutex, autostart, the firewall and tray threads, and the controller loop
// that takes over at the end. The program fills them with the Windows
// implementations; tests fill them with recorders.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/host_context.hpp"
#include "base/options.hpp"
#include "base/output.hpp"
#include "qv/core/error.hpp"
#include "qv/winui/elevation.hpp"
#include "reach/session.hpp"
#include "tray/tray_start.hpp"

namespace qv::host {

struct HostServices {
    HostOutput output;

    // Standard error reaches someone: a console, or a file or pipe it was
    // redirected to. Otherwise what ends the start is shown in a box.
    bool errors_on_output = false;
    std::function<void()> report_already_running;

    std::function<bool()> is_elevated;
    std::function<bool()> elevation_allowed;
    // Starts this program again elevated with these arguments (after the program path).
    std::function<bool(const Args&)> relaunch_host_elevated;
    // The same, waiting up to elevated_copy_wait (one_shot.hpp) for that copy to end.
    std::function<winui::WaitedCopy(const Args&)> run_host_elevated_waiting;
    // Remembers that elevation was refused, so later starts do not ask again.
    std::function<void()> store_elevation_refused;

    std::function<bool()> take_over_instance;
    std::function<bool()> instance_running;
    std::function<bool()> create_instance_mutex;

    std::function<bool(const Args& kept)> install_autostart;
    std::function<bool()> uninstall_autostart;

    std::function<Result<void>()> start_firewall_thread;
    std::function<Result<void>(TrayStart)> spawn_tray_thread;
    std::function<void(std::string)> remember_generated_password;
    std::function<void()> show_code_window;
    // Blocks the calling thread (the 300 ms before --show-code's window).
    std::function<void(std::chrono::milliseconds)> sleep;

    // The pins of the signalling server's certificate (the build's); a server
    // named by --server or QV_SIGNAL is refused at start when there are none.
    std::vector<std::string> signal_pins;

    // What a session tells the desktop (connection log, main window, toasts).
    SessionServices session;

    // Serves controllers until the program is to end; entered once, after
    // start-up, with the finished context.
    std::function<asio::awaitable<Result<void>>(HostContext&)> serve;
};

}  // namespace qv::host
