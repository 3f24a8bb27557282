#pragma once
// The server's log: one line per event on standard error, each with the time
// (UTC, to the millisecond). Connection codes and relay tokens are secrets
// (a code with a password is a way in), so lines name them by their digest
// (log_digest).
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qv::signal_server {

// Where lines go: standard error in the program, a collector in tests.
using LogSink = std::function<void(std::string_view line)>;

LogSink stderr_log();

class ServerLog {
public:
    explicit ServerLog(LogSink sink) : sink_(std::move(sink)) {}

    const LogSink& sink() const { return sink_; }

    template <class... Args>
    void say(fmt::format_string<Args...> format, Args&&... args) const {
        if (sink_) sink_(fmt::format(format, std::forward<Args>(args)...));
    }

private:
    LogSink sink_;
};

}  // namespace qv::signal_server
