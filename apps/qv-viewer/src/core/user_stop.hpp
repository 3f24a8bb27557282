#pragma once
// The user's "stop" for a run that reconnects on its own: asked for from the
// window thread, seen by the reconnect loop (which ends its pause at once)
// and by a session under way (which then proves nothing to the host).
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace qv::viewer {

class UserStop {
public:
    // Any thread; once is enough, later calls change nothing.
    void request();
    bool requested() const;
    // Completes once the stop was asked for (at once when it was); may be
    // cancelled, as the losing side of a race.
    asio::awaitable<void> wait();

private:
    using Wakeup = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
    mutable std::mutex mutex_;
    bool requested_ = false;
    std::vector<std::shared_ptr<Wakeup>> waiting_;
};

}  // namespace qv::viewer
