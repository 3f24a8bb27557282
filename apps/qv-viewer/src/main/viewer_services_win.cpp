#include "main/viewer_services_win.hpp"

#include <windows.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "files/banner.hpp"
#include "files/file_drop.hpp"
#include "live/viewer_session.hpp"
#include "main/viewer_ui_win.hpp"
#include "qv/core/blocking.hpp"
#include "qv/signal/client.hpp"
#include "qv/winui/build_check.hpp"
#include "qv/winui/console.hpp"
#include "qv/winui/log_setup.hpp"
#include "qv/winui/settings.hpp"
#include "qv/winui/warn_box.hpp"
#include "tray/tray_menu.hpp"
#include "trust/trust_store.hpp"
#include "ui/reconnect_notice.hpp"
#include "window/viewer_window.hpp"

namespace qv::viewer {

ViewerServices windows_viewer_services(asio::any_io_executor blocking) {
    ViewerServices services;
    services.os_build_number = [] { return winui::os_build_number(); };
    services.attach_parent_console = [] { return winui::attach_parent_console(); };
    services.out = console_output();
    services.start_logging = [err = services.out.eprint] { (void)winui::install_file_logging("qv-viewer", err); };
    services.sources.env = [](const char* name) { return env_var(name); };
    services.sources.setting = [](std::string_view key) { return winui::settings_get(key); };
    services.sources.unusable_setting = winui::settings_note_unusable;
    services.sources.eprint = services.out.eprint;
    services.warn_box = [](std::string_view caption, std::string_view text) { winui::warn_box(caption, text); };
    services.info_box = [](std::string_view caption, std::string_view text) { winui::info_box(caption, text); };
    services.reconnect_notice = [](std::function<void()> on_stop) { return make_reconnect_window(std::move(on_stop)); };
    services.connect_dialog = [](const std::string& prefill) { return run_connect_dialog(prefill); };
    services.ui = session_ui_win();
    services.blocking = [blocking](std::function<void()> call) -> asio::awaitable<void> {
        auto running = run_blocking(blocking, std::move(call));
        co_await std::move(running);
    };
    services.wait = [](std::chrono::seconds pause) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, pause);
        co_await timer.async_wait(asio::use_awaitable);
    };
    services.run_session = [](const SessionContext& context, bool rerun) { return run_session(context, rerun); };
    const ViewerOutput out = services.out;
    ViewerSessionServices session_services;
    session_services.out = out;
    session_services.start_window = [out]() -> Result<std::unique_ptr<SessionWindow>> {
        ViewerWindowArgs args;
        args.output = out;
        args.routes = WindowRoutes{.dropped_files = on_dropped_files,
                                   .show_next_banner = show_next_banner,
                                   .tray_notify = on_tray_notify,
                                   .menu_command = on_menu_command};
        auto started = start_viewer_window(std::move(args));
        if (!started) return std::unexpected(started.error());
        return std::make_unique<ViewerWindow>(std::move(*started));
    };
    services.after_auth = [session_services](AuthenticatedHost& session) {
        return run_viewer_session(session, session_services);
    };
    services.now = [] { return trust_clock_now(); };
    services.trust_path = default_trust_path();
    services.last_code_file = last_code_path();
    if (auto built_in = signal::built_in_signal_server()) services.signal_pins = built_in->pins;
    return services;
}

}  // namespace qv::viewer
