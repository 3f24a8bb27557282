#pragma once
// The encode threads that a close left running: while one may still run and
// call into Media Foundation, the kernel must not shut Media Foundation down.
#include <atomic>

namespace qv::kernel {

class AbandonedThreads {
public:
    void enter() { ++running_; }
    void leave() { --running_; }
    int running() const { return running_.load(); }

private:
    std::atomic<int> running_{0};
};

}  // namespace qv::kernel
