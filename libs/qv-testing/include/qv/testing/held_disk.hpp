#pragma once
// A stand-in for a slow disk: every write waits until the test opens it.
#include <condition_variable>
#include <mutex>

namespace qv::testing {

class HeldDisk {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    void let_go() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

}  // namespace qv::testing
