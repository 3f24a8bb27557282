#include "core/output.hpp"

#include <cstdio>
#include <mutex>

namespace qv::viewer {
namespace {

// Lines from the session task and the blocking pool never interleave.
std::mutex print_mutex;

void write_line(std::FILE* stream, std::string_view line) {
    std::lock_guard lock(print_mutex);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

ViewerOutput console_output() {
    return ViewerOutput{[](std::string_view line) { write_line(stdout, line); },
                        [](std::string_view line) { write_line(stderr, line); }};
}

}  // namespace qv::viewer
