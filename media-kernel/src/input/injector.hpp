#pragma once
// The injector's queue and thread. The inject entry points only queue; one
// thread takes the events in order and hands each to the sender (SendInput on
// Windows) without holding the lock, so a slow desktop never stalls the caller.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "qv/media_kernel.h"

namespace qv::kernel {

inline constexpr std::size_t injector_queue_limit = 4096;

// Appends `event`, making room first when more than `limit` events wait.
// Plain mouse moves go first (a newer move supersedes them); then the oldest
// press, key-down or wheel; a release is never given up for anything else,
// and only a queue made of nothing but releases loses its oldest one.
void push_bounded(std::deque<InputEvent>& queue, const InputEvent& event, std::size_t limit);

class Injector {
public:
    using Sender = std::function<void(const InputEvent&)>;

    explicit Injector(Sender sender) : sender_(std::move(sender)) {}
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;
    // Stops the thread after it has sent every queued event.
    ~Injector();

    // 0 (also when already running); -4 when the thread cannot be started.
    int start();
    void push(const InputEvent& event);
    std::size_t queued() const;

private:
    void run();

    Sender sender_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<InputEvent> queue_;
    bool running_ = false;
    std::thread thread_;
};

}  // namespace qv::kernel
