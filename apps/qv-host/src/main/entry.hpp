#pragma once
// The asynchronous main of qv-host: the Windows build gate, the console, the
// top-level error display and the exit codes around run_host.
#include <functional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "main/host_services.hpp"

namespace qv::host {

struct EntryServices {
    std::function<bool()> check_os_supported;     // shows its own box when false
    std::function<bool()> attach_parent_console;  // true when a console is usable
    std::function<void(std::string_view caption, std::string_view text)> warn_box;
    std::function<HostServices(bool console_usable)> host_services;
};

// 0 after a normal end, 1 when an error reached the top (logged, then shown
// on the console, else in a box), 2 when the Windows build is too old.
asio::awaitable<int> host_async_main(Args args, EntryServices entry);

}  // namespace qv::host
