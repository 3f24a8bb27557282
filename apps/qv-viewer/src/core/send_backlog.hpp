#pragma once
// The --send-file paths of one run and how each ended: the channel tasks of
// each session take what is left, the entry reads at the end what never
// arrived.
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv::viewer {

// Filled from the command line when a run of the reconnect loop starts; each
// session queues what is still pending, so a path cut off by a lost
// connection goes out with the next session instead of vanishing.
class SendFileBacklog {
public:
    SendFileBacklog() = default;
    explicit SendFileBacklog(const std::vector<std::string>& paths);

    void add(const std::vector<std::string>& paths);
    std::vector<std::string> pending() const;
    // The path reached an outcome: delivered, or refused here or by the host.
    void settle(std::string_view path, bool delivered);
    // Refused paths in the order they were refused, then those still pending.
    std::vector<std::string> not_delivered() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> paths_;
    std::vector<std::string> refused_;
};

}  // namespace qv::viewer
