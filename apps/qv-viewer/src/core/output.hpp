#pragma once
// Where the viewer's lines go: the session and the entry print progress on
// standard output and failures and hints on standard error; tests record both.
#include <functional>
#include <string_view>

namespace qv::viewer {

struct ViewerOutput {
    std::function<void(std::string_view line)> print;   // standard output, one line
    std::function<void(std::string_view line)> eprint;  // standard error, one line
};

// The process's standard output and standard error, flushed after every line.
ViewerOutput console_output();

}  // namespace qv::viewer
