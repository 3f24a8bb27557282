#pragma once
// The values through which the host's threads and tasks meet: the current
// connection code, the queue of files to send, the exit/code/connection
// flags and the record of the controller being served.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::host {

// The current code (10 characters, no separators) behind its lock.
class CodeState {
public:
    explicit CodeState(std::string code) : code_(std::move(code)) {}
    std::string get() const;
    void set(std::string code);

private:
    mutable std::mutex mutex_;
    std::string code_;
};
using SharedCode = std::shared_ptr<CodeState>;

// Files queued for every controller that connects; each entry is one batch.
class SendQueue {
public:
    void push(std::vector<std::string> paths);
    // Takes every queued entry, oldest first.
    std::vector<std::vector<std::string>> take_all();
    // Returns entries that were taken but not sent, ahead of newer ones.
    void put_back(std::vector<std::vector<std::string>> entries);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> entries_;
};
using SharedSendQueue = std::shared_ptr<SendQueue>;

struct ControllerRecord {
    std::string peer;
    std::chrono::steady_clock::time_point since;
};

// The process-wide flags and the current-controller record.
struct HostFlags {
    std::atomic<bool> exit_requested{false};  // only ever set
    std::atomic<bool> code_changed{false};    // consumed with take_code_changed
    std::atomic<bool> connected{false};

    void request_exit() { exit_requested.store(true); }
    bool exit_was_requested() const { return exit_requested.load(); }
    void mark_code_changed() { code_changed.store(true); }
    // Reads and clears in one step, so one change is seen once.
    bool take_code_changed() { return code_changed.exchange(false); }

    void set_controller(ControllerRecord record);
    void clear_controller();
    std::optional<ControllerRecord> controller() const;

private:
    mutable std::mutex controller_mutex_;
    std::optional<ControllerRecord> controller_;
};

HostFlags& host_flags();

}  // namespace qv::host
