#include "base/server_log.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/chrono.h>

namespace qv::signal_server {

LogSink stderr_log() {
    return [](std::string_view line) {
        const auto now = std::chrono::system_clock::now();
        const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
        const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds).count();
        const std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z {}\n", seconds, millis, line);
        // One write per line, so that lines of a busy server never mix.
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    };
}
}  // namespace qv::signal_server
