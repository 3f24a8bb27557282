#include "base/server_log.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/chrono.h>

namespace qv::signal_server {

LogSink stderr_log() {
    return [](std::string_view line) {
        const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
        const std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z {}\n", now, line);
        // One write per line, so that lines of a busy server never mix.
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    };
}


}  // namespace qv::signal_server
