#include "base/output.hpp"

#include <cstdio>

namespace qv::host {

namespace {

void write_line(std::FILE* stream, std::string_view line) {
    std::string text(line);
    text += '\n';
    // A closed or missing console is no reason to stop: failures are ignored.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

HostOutput standard_output() {
    return HostOutput{[](std::string_view line) { write_line(stdout, line); },
                      [](std::string_view line) { write_line(stderr, line); }};
}

}  // namespace qv::host
