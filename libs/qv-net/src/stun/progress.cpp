#include "qv/net/progress.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace qv::net {

void print_progress_line(std::string_view line) {
    // One write per line, so lines of concurrent tasks never interleave.
    static std::mutex mutex;
    std::string whole(line);
    whole.push_back('\n');
    std::lock_guard lock(mutex);
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

}  // namespace qv::net
