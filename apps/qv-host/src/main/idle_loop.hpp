#pragma once
// The wait of a host that serves no controller: it ends when the tray asks
// the program to exit or the run-time limit passes, checked every 250 ms.
#include <chrono>
#include <functional>

#include <asio/awaitable.hpp>

#include "host_context.hpp"
#include "qv/core/error.hpp"
#include "shared_state.hpp"

namespace qv::host {

inline constexpr std::chrono::milliseconds flag_tick{250};

// True when the program is to end now: exit requested or the deadline reached.
bool should_end(const HostContext& context, const HostFlags& flags, std::chrono::steady_clock::time_point now);

// Waits, a tick at a time, until should_end; then `end_program` (which closes
// the tray window and gives it a moment).
asio::awaitable<Result<void>> idle_until_exit(const HostContext& context, const HostFlags& flags,
                                              std::function<void()> end_program);

}  // namespace qv::host
