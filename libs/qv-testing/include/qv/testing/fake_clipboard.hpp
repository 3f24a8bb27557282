#pragma once
// A clipboard in memory for the clipboard channels of both programs: writes
// from a channel and copies by the "user" both tell the watcher, as the
// system's clipboard does, on the calling thread.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::testing {

struct FakeClipboard {
    std::mutex mutex;
    std::optional<std::string> text;
    std::optional<std::vector<std::string>> files;  // a copied file list replaces the text, and back
    std::vector<std::string> written;
    bool fail_writes = false;
    int attempts = 0;
    bool no_watcher = false;
    std::function<void()> on_change;

    // Fills a channel's clipboard access (`get_text`, `set_text`,
    // `get_files`, `start_watcher`) with this clipboard; the fake must outlive the channel.
    // Stopping the watcher ends its notices.
    struct Watching {
        explicit Watching(FakeClipboard* clipboard) : clipboard(clipboard) {}
        Watching(const Watching&) = delete;
        Watching& operator=(const Watching&) = delete;
        ~Watching() {
            std::lock_guard lock(clipboard->mutex);
            clipboard->on_change = nullptr;
        }
        FakeClipboard* clipboard;
    };

    template <class Access>
    Access access() {
        Access a{};
        a.get_text = [this] {
            std::lock_guard lock(mutex);
            return text;
        };
        a.set_text = [this](std::string_view value) {
            {
                std::lock_guard lock(mutex);
                ++attempts;
                if (fail_writes) return false;
                text = std::string(value);
                files.reset();
                written.emplace_back(value);
            }
            notify();
            return true;
        };
        a.get_files = [this] {
            std::lock_guard lock(mutex);
            return files;
        };
        a.start_watcher = [this](std::function<void()> callback) -> std::shared_ptr<void> {
            std::lock_guard lock(mutex);
            if (no_watcher) return nullptr;
            on_change = std::move(callback);
            return std::make_shared<Watching>(this);
        };
        return a;
    }
    void notify() {
        std::function<void()> callback;
        {
            std::lock_guard lock(mutex);
            callback = on_change;
        }
        if (callback) callback();
    }
    void user_copies(std::string value) {
        {
            std::lock_guard lock(mutex);
            text = std::move(value);
            files.reset();
        }
        notify();
    }
    void user_copies_files(std::vector<std::string> paths) {
        {
            std::lock_guard lock(mutex);
            files = std::move(paths);
            text.reset();
        }
        notify();
    }
    void set_failing(bool failing) {
        std::lock_guard lock(mutex);
        fail_writes = failing;
    }
    int tries() {
        std::lock_guard lock(mutex);
        return attempts;
    }
    std::vector<std::string> writes() {
        std::lock_guard lock(mutex);
        return written;
    }
};

}  // namespace qv::testing
