#pragma once
// The logging entry point of every library: a target (a module path such as
// "qv_net::quic"), a level, a message and, for events that carry them, named
// fields. Where lines go is decided by the program, which installs a sink at
// start-up (the log file); until then, and in tests, lines are dropped.
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qv::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;
// Decides whether a line of this level and target is written at all.
using Filter = std::function<bool(Level, std::string_view target)>;

// Installs the process's sink and filter (either may be empty to drop everything).
void install(Sink sink, Filter filter);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// A field of an event besides its message, such as `frames` of a statistics
// event: written after the message as name=value.
struct Field {
    template <class T>
    Field(std::string_view field_name, const T& field_value)
        : name(field_name), value(fmt::format("{}", field_value)) {}

    std::string_view name;
    std::string value;
};

// The event's text as a line shows it: the message, then each field as
// name=value in the order given, separated by single spaces.
std::string with_fields(std::string_view message, std::span<const Field> fields);

// An event with fields: event(Level::Info, "qv_host::video", "推流统计", {{"frames", 10}, {"kbps", 2500}}).
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level, target)) return;
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace qv::log
