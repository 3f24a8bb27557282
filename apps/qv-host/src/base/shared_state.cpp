#include "base/shared_state.hpp"

#include <utility>

namespace qv::host {

std::string CodeState::get() const {
    std::lock_guard lock(mutex_);
    return code_;
}

void CodeState::set(std::string code) {
    std::lock_guard lock(mutex_);
    code_ = std::move(code);
}

void SendQueue::push(std::vector<std::string> paths) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(paths));
}

void SendQueue::put_back(std::vector<std::vector<std::string>> entries) {
    std::lock_guard lock(mutex_);
    entries_.insert(entries_.begin(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
}

std::vector<std::vector<std::string>> SendQueue::take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(entries_, {});
}

std::size_t SendQueue::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void HostFlags::set_controller(ControllerRecord record) {
    std::lock_guard lock(controller_mutex_);
    controller_ = std::move(record);
}

void HostFlags::clear_controller() {
    std::lock_guard lock(controller_mutex_);
    controller_.reset();
}

std::optional<ControllerRecord> HostFlags::controller() const {
    std::lock_guard lock(controller_mutex_);
    return controller_;
}

HostFlags& host_flags() {
    static HostFlags flags;
    return flags;
}

}  // namespace qv::host
