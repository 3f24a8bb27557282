/*
 * Builds the set of start-up services that the tests hand to run_host. The closures note the call
 * by name in one shared list, keep the arguments a test may want to see and give back the answer
 * scripted in the recorder. They hold a pointer to the recorder, so it has to outlive the returned
 * services and must not move while they are in use.
 */
#include "host_recorder.hpp"

#include "main/startup.hpp"

namespace qv::host::testing {

HostServices HostRecorder::services() {
    HostServices s;
    // Copied here, unlike the answers the closures read when called, so a test has to set the pins
    // before it asks for the services.
    s.signal_pins = signal_pins;
    s.output = HostOutput{[this](std::string_view line) { out.emplace_back(line); },
                          [this](std::string_view line) { err.emplace_back(line); }};
    s.errors_on_output = errors_on_output;
    s.report_already_running = [this] {
        calls.push_back("report_already_running");
        // Runs the real report with recording outputs, so tests see its actual wording and whether
        // it chose a line or a box.
        host::report_already_running(
            errors_on_output,
            HostOutput{[this](std::string_view l) { out.emplace_back(l); },
                       [this](std::string_view l) { err.emplace_back(l); }},
            [this](std::string_view caption, std::string_view text) { boxes.emplace_back(caption, text); });
    };
    s.is_elevated = [this] {
        calls.push_back("is_elevated");
        return elevated;
    };
    s.elevation_allowed = [this] {
        calls.push_back("elevation_allowed");
        return elevation_allowed;
    };
    s.relaunch_host_elevated = [this](const Args& args) {
        calls.push_back("relaunch_host_elevated");
        relaunched.push_back(args);
        return relaunch_starts;
    };
    s.run_host_elevated_waiting = [this](const Args& args) {
        calls.push_back("run_host_elevated_waiting");
        waited_for.push_back(args);
        return elevated_copy;
    };
    s.store_elevation_refused = [this] { calls.push_back("store_elevation_refused"); };
    s.take_over_instance = [this] {
        calls.push_back("take_over_instance");
        return takeover_owns;
    };
    s.instance_running = [this] {
        calls.push_back("instance_running");
        return running;
    };
    s.create_instance_mutex = [this] {
        calls.push_back("create_instance_mutex");
        return mutex_owned;
    };
    s.install_autostart = [this](const Args& kept) {
        calls.push_back("install_autostart");
        installed.push_back(kept);
        return install_ok;
    };
    s.uninstall_autostart = [this] {
        calls.push_back("uninstall_autostart");
        return uninstall_ok;
    };
    s.start_firewall_thread = [this]() -> Result<void> {
        calls.push_back("start_firewall_thread");
        if (!firewall_starts) return fail("线程创建失败");
        return {};
    };
    s.spawn_tray_thread = [this](TrayStart start) -> Result<void> {
        calls.push_back("spawn_tray_thread");
        trays.push_back(std::move(start));
        return {};
    };
    s.remember_generated_password = [this](std::string password) {
        calls.push_back("remember_generated_password");
        generated.push_back(std::move(password));
    };
    s.show_code_window = [this] { calls.push_back("show_code_window"); };
    // Returns at once and leaves its length in the list, as "sleep 300" for 300 ms.
    s.sleep = [this](std::chrono::milliseconds ms) { calls.push_back("sleep " + std::to_string(ms.count())); };
    s.serve = [this](HostContext& context) -> asio::awaitable<Result<void>> {
        calls.push_back("serve");
        // Copies the context, because the reference need not be valid once the start has ended;
        // finishing at once lets run_host return.
        served = context;
        co_return Result<void>{};
    };
    return s;
}

}  // namespace qv::host::testing
