#pragma once
// The asynchronous main of qv-host: the console, the Windows build gate, the
// top-level error display and the exit codes around run_host.
#include <cstdint>
#include <functional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "main/host_services.hpp"

namespace qv::host {

struct EntryServices {
    std::function<bool()> attach_parent_console;  // true when a console is usable
    // Standard error goes to a file or a pipe (a script, a scheduled task).
    std::function<bool()> error_output_redirected;
    std::function<std::uint32_t()> os_build_number;  // 0 when it cannot be read
    std::function<void(std::string_view caption, std::string_view text)> warn_box;
    std::function<HostServices(bool errors_on_output)> host_services;
};

// 0 after a normal end, 1 when an error reached the top (logged, then shown
// on standard error when someone reads it: a console, or a file or pipe it
// was redirected to; else in a box), 2 when the Windows build is too old
// (said the same way).
asio::awaitable<int> host_async_main(Args args, EntryServices entry);

}  // namespace qv::host
