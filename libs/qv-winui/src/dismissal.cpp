#include "qv/winui/dismissal.hpp"

#include "dismissal_close.hpp"

namespace qv::winui {

void Dismissal::dismiss() {
    std::lock_guard lock(mutex_);
    dismissed_ = true;
    // Under the lock: the window cannot be cleared and destroyed meanwhile.
    if (window_ != nullptr) post_window_close(window_);
    changed_.notify_all();
}

bool Dismissal::dismissed() const {
    std::lock_guard lock(mutex_);
    return dismissed_;
}

bool Dismissal::wait_for(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return dismissed_; });
}

void Dismissal::showing(void* window) {
    std::lock_guard lock(mutex_);
    window_ = window;
    if (dismissed_ && window_ != nullptr) post_window_close(window_);
}

}  // namespace qv::winui
