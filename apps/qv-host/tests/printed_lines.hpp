#pragma once
// Host output that keeps every printed line (both streams, in order) for the
// test to read while the tasks that print are still running.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/output.hpp"  // the host's, also when a viewer test includes this

namespace qv::host::testing {

// The lines live as long as the last output handed out: a channel's own
// thread may still print after the fixture that made it has gone.
struct Printed {
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Lines> kept = std::make_shared<Lines>();

    HostOutput output() {
        auto keep = [kept = kept](std::string_view line) {
            std::lock_guard lock(kept->mutex);
            kept->lines.emplace_back(line);
        };
        return HostOutput{keep, keep};
    }
    std::vector<std::string> now() {
        std::lock_guard lock(kept->mutex);
        return kept->lines;
    }
};

}  // namespace qv::host::testing
