#include "input/injector.hpp"

#include <algorithm>
#include <system_error>

#include "input/input_translation.hpp"

namespace qv::kernel {

void push_bounded(std::deque<InputEvent>& queue, const InputEvent& event, std::size_t limit) {
    if (queue.size() > limit) {
        auto victim = std::find_if(queue.begin(), queue.end(), is_plain_move);
        if (victim == queue.end()) {
            if (is_plain_move(event)) return;  // the newest move is the least valuable thing here
            victim = std::find_if(queue.begin(), queue.end(), [](const InputEvent& e) { return !is_release(e); });
        }
        if (victim == queue.end()) {
            if (!is_release(event)) return;
            victim = queue.begin();
        }
        queue.erase(victim);
    }
    queue.push_back(event);
}

Injector::~Injector() {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

int Injector::start() {
    std::lock_guard lock(mutex_);
    if (running_) return QV_KERNEL_OK;
    running_ = true;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        running_ = false;
        return QV_KERNEL_CREATE_FAILED;
    }
    return QV_KERNEL_OK;
}

void Injector::push(const InputEvent& event) {
    {
        std::lock_guard lock(mutex_);
        push_bounded(queue_, event, injector_queue_limit);
    }
    wake_.notify_one();
}

std::size_t Injector::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void Injector::run() {
    for (;;) {
        InputEvent event;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return !queue_.empty() || !running_; });
            if (queue_.empty()) return;
            event = queue_.front();
            queue_.pop_front();
        }
        sender_(event);
    }
}

}  // namespace qv::kernel
