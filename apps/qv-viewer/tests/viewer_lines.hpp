#pragma once
// Viewer output that keeps every printed line (both streams, in order) for a
// test to read while the tasks that print are still running on other threads.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/output.hpp"

namespace qv::viewer::testing {

struct ViewerLines {
    struct Kept {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    // Outlives the fixture when a task still prints after it has gone.
    std::shared_ptr<Kept> kept = std::make_shared<Kept>();

    ViewerOutput output() {
        auto keep = [kept = kept](std::string_view line) {
            std::lock_guard lock(kept->mutex);
            kept->lines.emplace_back(line);
        };
        return {keep, keep};
    }
    std::vector<std::string> now() {
        std::lock_guard lock(kept->mutex);
        return kept->lines;
    }
    bool has(std::string_view line) {
        const auto lines = now();
        return std::ranges::find(lines, line) != lines.end();
    }
};

}  // namespace qv::viewer::testing
