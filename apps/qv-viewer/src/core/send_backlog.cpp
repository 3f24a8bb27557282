/*
 * Keeps unsettled paths in a queue and refused ones in a list, both under one mutex. Reading the
 * pending paths removes nothing: a path stays queued until it is settled, and what is left at the
 * end counts as not delivered.
 */
#include "core/send_backlog.hpp"

#include <algorithm>

namespace qv::viewer {

SendFileBacklog::SendFileBacklog(const std::vector<std::string>& paths) { add(paths); }

void SendFileBacklog::add(const std::vector<std::string>& paths) {
    std::lock_guard lock(mutex_);
    paths_.insert(paths_.end(), paths.begin(), paths.end());
}

std::vector<std::string> SendFileBacklog::pending() const {
    std::lock_guard lock(mutex_);
    return {paths_.begin(), paths_.end()};
}

void SendFileBacklog::settle(std::string_view path, bool delivered) {
    std::lock_guard lock(mutex_);
    const auto found = std::find(paths_.begin(), paths_.end(), path);
    // One call settles one entry, the first equal one, so a path given twice needs two calls; an
    // unknown path changes nothing.
    if (found == paths_.end()) return;
    // Copied before the erase, which invalidates the iterator.
    if (!delivered) refused_.push_back(*found);
    paths_.erase(found);
}

std::vector<std::string> SendFileBacklog::not_delivered() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> paths = refused_;
    paths.insert(paths.end(), paths_.begin(), paths_.end());
    return paths;
}

}  // namespace qv::viewer
