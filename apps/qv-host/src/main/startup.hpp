#pragma once
// run_host: the host from a bare process to serving controllers, in a fixed
// order of start-up steps, some of which are one-shot commands that end it.
#include <string_view>

#include <asio/awaitable.hpp>

#include "main/host_services.hpp"
#include "main/option_checks.hpp"
#include "qv/core/error.hpp"

namespace qv::host {

// The exit code of a normal end (0, or 1 after a failed credential, backup
// or autostart command), or the error that reached the top. An elevated copy
// first takes the console's variables its relaunch handed over.
asio::awaitable<Result<int>> run_host(Args args, const HostServices& services);

// Tells the user that this instance does not start because a host already
// runs: on standard error when someone reads it (a console, or a file or
// pipe it was redirected to), else in a box (through `show_box`).
void report_already_running(bool errors_on_output, const HostOutput& output,
                            const std::function<void(std::string_view caption, std::string_view text)>& show_box);

inline constexpr std::string_view host_box_caption = "Quillvane 2 被控端";

}  // namespace qv::host
