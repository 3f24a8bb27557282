#include "main/entry.hpp"

#include "base/log_targets.hpp"
#include "main/one_shot.hpp"
#include "main/startup.hpp"
#include "qv/core/log.hpp"
#include "qv/winui/build_check.hpp"

namespace qv::host {

asio::awaitable<int> host_async_main(Args args, EntryServices entry) {
    // The console comes before the build check, so that its refusal goes
    // where every other ending error goes. Standard error redirected to a
    // file or a pipe is read by whoever started the program: a box there
    // would wait for someone who never sees it.
    const bool console_usable = entry.attach_parent_console();
    const bool errors_on_output = console_usable || entry.error_output_redirected();
    const HostServices services = entry.host_services(errors_on_output);
    const auto report = [&](std::string_view caption, std::string_view text) {
        if (errors_on_output) {
            services.output.eprint(text);
        } else {
            entry.warn_box(caption, text);
        }
    };
    if (const std::uint32_t build = entry.os_build_number(); build < winui::minimum_os_build) {
        const winui::BuildWarning warning = winui::build_check_warning(build);
        report(warning.caption, warning.text);
        co_return exit_old_windows;
    }
    auto running = run_host(std::move(args), services);
    Result<int> ended = co_await std::move(running);
    if (ended) co_return *ended;
    const std::string text = ended.error().display();
    // To the log first: an elevated copy has no console, its box may wait
    // unseen, and the instance that started it sends the user to the log.
    log::error(log_targets::host, "{}", text);
    report(host_box_caption, text);
    co_return exit_failed;
}

}  // namespace qv::host
