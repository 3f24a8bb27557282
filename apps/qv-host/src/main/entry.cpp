#include "main/entry.hpp"

#include "base/log_targets.hpp"
#include "main/one_shot.hpp"
#include "main/startup.hpp"
#include "qv/core/log.hpp"

namespace qv::host {

asio::awaitable<int> host_async_main(Args args, EntryServices entry) {
    if (!entry.check_os_supported()) co_return exit_old_windows;
    const bool console_usable = entry.attach_parent_console();
    const HostServices services = entry.host_services(console_usable);
    auto running = run_host(std::move(args), services);
    Result<int> ended = co_await std::move(running);
    if (ended) co_return *ended;
    const std::string text = ended.error().display();
    // To the log first: an elevated copy has no console, its box may wait
    // unseen, and the instance that started it sends the user to the log.
    log::error(log_targets::host, "{}", text);
    if (console_usable) {
        services.output.eprint(text);
    } else {
        entry.warn_box(host_box_caption, text);
    }
    co_return exit_failed;
}

}  // namespace qv::host
