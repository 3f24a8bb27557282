/*
 * Fills HostServices and EntryServices with the Windows implementations, nearly all as thin
 * lambdas, so start-up calls through them without naming a Windows function.
 * windows_entry_services hands the entry a factory that takes errors_on_output. That answer is
 * copied into the lambdas that report trouble, so each can choose later, on its own, between
 * standard error and a box. Order matters in one place: serve copies the session's callbacks, so
 * they have to be filled in before it.
 */
#include "main/host_services_win.hpp"

#include <thread>

#include <fmt/format.h>

#include "base/local_time.hpp"
#include "main/channel_desktop_win.hpp"
#include "main/one_shot.hpp"
#include "main/startup.hpp"
#include "qv/signal/client.hpp"
#include "qv/winui/build_check.hpp"
#include "qv/winui/console.hpp"
#include "qv/winui/elevation.hpp"
#include "qv/winui/settings.hpp"
#include "qv/winui/thread_name.hpp"
#include "qv/winui/toast.hpp"
#include "qv/winui/warn_box.hpp"
#include "reach/controller_loop.hpp"
#include "system/autostart_win.hpp"
#include "system/instance.hpp"
#include "tray/connection_log.hpp"
#include "tray/main_window.hpp"
#include "tray/password_record.hpp"
#include "tray/tray_win.hpp"

namespace qv::host {

void end_program() {
    // With no tray window there is no icon to take away, so the program ends without the pause.
    if (tray_hwnd() == nullptr) return;
    close_tray_window();
    // The tray has its own thread, which is not joined at the end; this pause is the time it gets
    // to react to the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
}

HostServices windows_host_services(bool errors_on_output) {
    HostServices services;
    services.output = standard_output();
    services.errors_on_output = errors_on_output;
    services.report_already_running = [errors_on_output] {
        report_already_running(errors_on_output, standard_output(),
                               [](std::string_view caption, std::string_view text) { winui::warn_box(caption, text); });
    };
    services.is_elevated = [] { return winui::is_elevated(); };
    services.elevation_allowed = [] { return elevation_allowed(); };
    services.relaunch_host_elevated = [](const Args& args) { return relaunch_host_elevated(args); };
    services.run_host_elevated_waiting = [](const Args& args) {
        return run_host_elevated_waiting(args, elevated_copy_wait);
    };
    // The result is dropped on purpose: failing to store the refusal does not stop the start.
    services.store_elevation_refused = [] { (void)winui::set_elevate_setting("no"); };
    services.take_over_instance = [] { return take_over_instance(); };
    services.instance_running = [] { return instance_running(); };
    services.create_instance_mutex = [] { return create_instance_mutex(); };
    services.install_autostart = [](const Args& kept) {
        const AutostartInstall installed = install_autostart_detailed(kept);
        // A plain task still counts as success: the notice is printed, true is returned, and
        // autostart_commands ends with exit_ok.
        if (installed == AutostartInstall::PlainTask) standard_output().print(autostart_not_elevated_notice);
        return installed != AutostartInstall::Failed;
    };
    services.uninstall_autostart = [] { return uninstall_autostart(); };
    services.start_firewall_thread = [] { return start_firewall_thread(); };
    services.spawn_tray_thread = [errors_on_output](TrayStart start) {
        // The flag is captured by value because the tray may report long after this function has
        // returned. On standard error only the text is written; the caption serves the box alone.
        return spawn_tray_thread(std::move(start), [errors_on_output](std::string_view caption, std::string_view text) {
            if (errors_on_output) {
                standard_output().eprint(text);
            } else {
                winui::warn_box(caption, text);
            }
        });
    };
    // The password is made right before serving, when the tray is already
    // up: it is announced here rather than in the tray's greeting.
    services.remember_generated_password = [](std::string password) {
        // The text is formatted before the password is moved from on the next line; swapping the
        // two would announce a moved-from string. The window is refreshed last, once the new
        // password is set.
        winui::notify("已自动生成访问密码",
                      fmt::format("{}\n主窗口「访问密码」里一直能看到；忘记可再点一次生成", password));
        set_shown_password(std::move(password));
        refresh_main_window();
    };
    services.show_code_window = [] { show_code_window(); };
    services.sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
    services.session.append_connection_log = [](std::string_view text) { append_connection_log(text); };
    services.session.refresh_main_window = [] { refresh_main_window(); };
    services.session.notify = [](std::string_view title, std::string_view body) { winui::notify(title, body); };
    services.session.local_time_text = [] { return local_time_text(); };
    services.session.channels = windows_channel_desktop();
    // Session and output are captured as copies, since `services` is a local that is gone when
    // serve runs. Callbacks assigned to services.session after this line would not reach the
    // controller loop.
    services.serve = [session = services.session, output = services.output](HostContext& context) {
        return serve_controllers(context, host_flags(), output, session, end_program,
                                 [] { winui::name_this_thread(L"qv-lan-responder"); });
    };
    // A build with no built-in server leaves the pins empty, which check_options takes into
    // account when a server is named.
    if (auto built_in = signal::built_in_signal_server()) services.signal_pins = built_in->pins;
    return services;
}

EntryServices windows_entry_services() {
    EntryServices entry;
    entry.attach_parent_console = [] { return winui::attach_parent_console(); };
    entry.error_output_redirected = [] { return winui::std_handle_redirected(winui::StdStream::Error); };
    entry.os_build_number = [] { return winui::os_build_number(); };
    entry.warn_box = [](std::string_view caption, std::string_view text) { winui::warn_box(caption, text); };
    entry.host_services = [](bool errors_on_output) { return windows_host_services(errors_on_output); };
    return entry;
}

}  // namespace qv::host
