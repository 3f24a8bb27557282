#pragma once
// The program's logging: every event of qv::log becomes one line appended to
// the program's log file, under a level filter taken from the environment.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/core/log.hpp"

namespace qv::winui {

// The environment variable that may set another filter than "info".
inline constexpr const char* log_filter_variable = "QV_LOG";

using LogTime = std::chrono::sys_time<std::chrono::microseconds>;

// "2026-01-05T08:30:12.345678Z" in UTC, or "<unknown time>" outside years 0 to 9999.
std::string format_log_time(LogTime time);

// "<time> <level right-aligned in 5> <target>: <message>\n"
std::string format_log_line(LogTime time, log::Level level, std::string_view target, std::string_view message);
// The same with the event's fields after the message: "<message> <name>=<value> ...".
std::string format_log_line(LogTime time, log::Level level, std::string_view target, std::string_view message,
                            std::span<const log::Field> fields);

// Directives separated by commas: a level ("off", "error", "warn", "info",
// "debug", "trace") for every target, or "target=level" for a module path and
// the modules below it ("qv_net=debug" covers "qv_net::quic"). The longest
// matching target decides; targets that none matches use the bare level, or
// are off when there is none.
class LogFilter {
public:
    // Nothing when any directive is malformed or there is none at all.
    static std::optional<LogFilter> parse(std::string_view spec);
    // parse, and nothing either when a directive names a target outside the
    // programs' own ("qv_" and the modules below).
    static std::optional<LogFilter> for_these_programs(std::string_view spec);
    // QV_LOG when it is set and is for these programs, else "info".
    static LogFilter from_environment();

    bool allows(log::Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;
        int max_level;  // 0 = off, then the values of log::Level
    };
    std::vector<Directive> directives_;  // longest target first
    int default_max_level_ = 0;
};

// Where the first line that cannot be written to the log is said (standard
// error): the file and why, once per process. Nothing: said nowhere.
using LogTrouble = std::function<void(std::string_view line)>;

// The line that names a QV_LOG value the filter cannot read, with the
// "info" used instead; nothing for an unset, empty or readable value.
std::optional<std::string> log_filter_note(const std::optional<std::string>& spec);

// Rotates the log of `program_name` ("qv-host", "qv-viewer") and makes the
// process's logger write every allowed event to it. Returns the log path.
std::filesystem::path install_file_logging(std::string_view program_name, LogTrouble say);

// The writer behind install_file_logging, for a given file and filter.
void install_file_logging_to(const std::filesystem::path& log_path, LogFilter filter, LogTrouble say = {});

}  // namespace qv::winui
