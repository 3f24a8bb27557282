#pragma once
// The host's blocking-task pool: calls that block their thread for a while
// run on a few threads of its own, never on a worker of the runtime, so that
// the runtime's timers and connections go on meanwhile.
#include <functional>

#include <asio/awaitable.hpp>

namespace qv::host {

// Runs `call` on a thread of the pool (made on first use; it lives as long
// as the process) and resumes the caller on its own executor once `call`
// returned.
asio::awaitable<void> run_on_blocking_pool(std::function<void()> call);

}  // namespace qv::host
