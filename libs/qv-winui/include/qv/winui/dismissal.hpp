#pragma once
// Lets one thread take down the prompt or message box that another thread
// shows and waits on: a viewer's password prompt once the connection it was
// asked for has ended.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv::winui {

class Dismissal {
public:
    // Any thread. The window shown under this closes at once as if it was
    // cancelled; one that appears later closes as soon as it is up.
    void dismiss();
    bool dismissed() const;
    // Until dismiss() came, at most `limit`; true when it came. For stand-ins
    // of a window that wait for the user without one.
    bool wait_for(std::chrono::milliseconds limit) const;

    // The showing side: the native window now up under this (null once it is
    // gone). Taken down at once when dismiss() came first.
    void showing(void* window);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool dismissed_ = false;
    void* window_ = nullptr;
};

}  // namespace qv::winui
