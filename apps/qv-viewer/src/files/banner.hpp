#pragma once
// The clipboard-file banner on screen: a strip over the picture window's top
// that asks whether to take the files copied on the host. Windows draws it;
// elsewhere no picture window exists and these have nothing to act on.
#include <atomic>
#include <memory>

#include <asio/awaitable.hpp>

namespace qv::viewer {

// The picture window's WM_APP+2: shows the next waiting question unless a
// banner is up. Window thread only.
void show_next_banner(void* owner);

// One animation step: moves, times out and hides the banner. Window calls
// from here are posted, never sent, so a busy or closing window thread
// never holds the runtime's worker.
void animate_banner();

// Animates every 16 ms until `stop` is set (the session's teardown).
asio::awaitable<void> banner_animation_task(std::shared_ptr<const std::atomic<bool>> stop);

}  // namespace qv::viewer
