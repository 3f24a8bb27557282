#include "qv/winui/log_setup.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "qv/core/command_line.hpp"
#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"
#include "qv/winui/log_file.hpp"

namespace qv::winui {
namespace {

std::optional<int> parse_level(std::string_view word) {
    std::string lower(word);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "off") return 0;
    if (lower == "error") return static_cast<int>(log::Level::Error);
    if (lower == "warn") return static_cast<int>(log::Level::Warn);
    if (lower == "info") return static_cast<int>(log::Level::Info);
    if (lower == "debug") return static_cast<int>(log::Level::Debug);
    if (lower == "trace") return static_cast<int>(log::Level::Trace);
    return std::nullopt;
}

// A module path: identifiers joined by "::".
bool is_module_path(std::string_view target) {
    if (target.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t sep = target.find("::", start);
        const std::string_view part = target.substr(start, sep == std::string_view::npos ? sep : sep - start);
        if (part.empty()) return false;
        for (char c : part) {
            const bool ok =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
            if (!ok) return false;
        }
        if (sep == std::string_view::npos) return true;
        start = sep + 2;
    }
}

bool covers(std::string_view directive_target, std::string_view target) {
    if (!target.starts_with(directive_target)) return false;
    const std::string_view rest = target.substr(directive_target.size());
    return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::string format_log_time(LogTime time) {
    using namespace std::chrono;
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const int y = static_cast<int>(date.year());
    if (!date.ok() || y < 0 || y > 9999) return "<unknown time>";
    const hh_mm_ss clock{time - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", y, static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                       clock.seconds().count(), clock.subseconds().count());
}

std::string format_log_line(LogTime time, log::Level level, std::string_view target, std::string_view message) {
    return fmt::format("{} {:>5} {}: {}\n", format_log_time(time), log::level_name(level), target, message);
}

std::string format_log_line(LogTime time, log::Level level, std::string_view target, std::string_view message,
                            std::span<const log::Field> fields) {
    return format_log_line(time, level, target, log::with_fields(message, fields));
}

std::optional<LogFilter> LogFilter::parse(std::string_view spec) {
    LogFilter filter;
    bool any = false;
    while (true) {
        const std::size_t comma = spec.find(',');
        const std::string_view item = trim_white_space(spec.substr(0, comma));
        if (!item.empty()) {
            const std::size_t equals = item.find('=');
            if (equals == std::string_view::npos) {
                // A bare word is a level for everything, or a module enabled at every level.
                if (const auto level = parse_level(item)) {
                    filter.default_max_level_ = *level;
                } else if (is_module_path(item)) {
                    filter.directives_.push_back({std::string(item), static_cast<int>(log::Level::Trace)});
                } else {
                    return std::nullopt;
                }
            } else {
                const std::string_view target = trim_white_space(item.substr(0, equals));
                const auto level = parse_level(trim_white_space(item.substr(equals + 1)));
                if (!level || !is_module_path(target)) return std::nullopt;
                filter.directives_.push_back({std::string(target), *level});
            }
            any = true;
        }
        if (comma == std::string_view::npos) break;
        spec.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;
    // Longest first; among equal targets the later directive wins.
    std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    for (std::size_t i = 0; i < filter.directives_.size(); ++i) {
        for (std::size_t k = i + 1; k < filter.directives_.size(); ++k) {
            if (filter.directives_[k].target == filter.directives_[i].target) {
                filter.directives_[i].max_level = filter.directives_[k].max_level;
            }
        }
    }
    return filter;
}

std::optional<LogFilter> LogFilter::for_these_programs(std::string_view spec) {
    auto filter = parse(spec);
    // Every target the programs log under starts with "qv_": any other names
    // nothing, and a mistyped level ("verbose") would read as such a target
    // and switch every line off.
    if (filter && std::ranges::all_of(filter->directives_, [](const Directive& directive) {
            return directive.target.starts_with("qv_");
        })) {
        return filter;
    }
    return std::nullopt;
}

LogFilter LogFilter::from_environment() {
    if (const auto spec = cli::env_text(log_filter_variable)) {
        if (auto filter = for_these_programs(*spec)) return *filter;
    }
    return *parse("info");
}

std::optional<std::string> log_filter_note(const std::optional<std::string>& spec) {
    if (!spec || trim_white_space(*spec).empty()) return std::nullopt;
    if (is_valid_utf8(*spec) && LogFilter::for_these_programs(*spec)) return std::nullopt;
    return cli::env_value_note(log_filter_variable, *spec,
                               "不认识（要 off / error / warn / info / debug / trace，或逗号分隔的 目标=级别）",
                               "日志按 info 记录");
}

bool LogFilter::allows(log::Level level, std::string_view target) const {
    for (const auto& directive : directives_) {
        if (covers(directive.target, target)) return static_cast<int>(level) <= directive.max_level;
    }
    return static_cast<int>(level) <= default_max_level_;
}

namespace {

// The one log file of the process: its lines appended one at a time, since
// separate handles appending at once are not atomic on every file system
// (Wine's loses lines), and the first line that cannot be written said once.
class LogFileWriter {
public:
    LogFileWriter(std::filesystem::path path, LogTrouble say) : path_(std::move(path)), say_(std::move(say)) {}

    // Opened for every line, so a deleted or moved log is simply begun again.
    void append(std::string_view line) {
        std::lock_guard lock(mutex_);
        auto file = open_append(path_);
        if (!file) return trouble(os_error_text(file.error()));
        if (!file->write(line)) trouble("写入时出错");
    }

private:
    // Lines are lost either way; without a word nobody would know why the
    // log stays empty. Once: every later line would say the same.
    void trouble(std::string_view why) {
        if (said_ || !say_) return;
        said_ = true;
        say_(fmt::format("日志写不进 {}（{}）：写不进的日志行会丢失，程序照常运行，这条提示只说一次", path_text(path_),
                         why));
    }

    const std::filesystem::path path_;
    const LogTrouble say_;
    std::mutex mutex_;
    bool said_ = false;  // under mutex_
};

}  // namespace

void install_file_logging_to(const std::filesystem::path& log_path, LogFilter filter, LogTrouble say) {
    auto writer = std::make_shared<LogFileWriter>(log_path, std::move(say));
    log::install(
        [writer](log::Level level, std::string_view target, std::string_view message) {
            const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
            writer->append(format_log_line(now, level, target, message));
        },
        [filter = std::move(filter)](log::Level level, std::string_view target) {
            return filter.allows(level, target);
        });
}

std::filesystem::path install_file_logging(std::string_view program_name, LogTrouble say) {
    const auto path = log_file_path(program_name);
    (void)rotate_log(path);
    install_file_logging_to(path, LogFilter::from_environment(), std::move(say));
    return path;
}

}  // namespace qv::winui
