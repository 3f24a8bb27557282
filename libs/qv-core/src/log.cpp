/*
 * Routes log messages to one sink and filter shared by the whole process. install publishes a new
 * pair; event asks the filter first, and only then builds the text and hands it to the sink.
 * Before the first install, messages are dropped.
 */
#include "qv/core/log.hpp"

#include <memory>
#include <mutex>

namespace qv::log {
namespace {

struct Installed {
    Sink sink;
    Filter filter;
};

// The one process-wide logger; swapped whole so readers never see half of it.
std::mutex installed_mutex;
std::shared_ptr<const Installed> installed;

// The copied pointer keeps the pair alive after the lock is released, so sink and filter run
// unlocked and a concurrent install cannot destroy them mid-call.
std::shared_ptr<const Installed> current() {
    std::lock_guard lock(installed_mutex);
    return installed;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    }
    return "INFO";
}

void install(Sink sink, Filter filter) {
    auto next = std::make_shared<const Installed>(Installed{std::move(sink), std::move(filter)});
    std::lock_guard lock(installed_mutex);
    installed = std::move(next);
}

bool enabled(Level level, std::string_view target) {
    auto logger = current();
    return logger && logger->sink && logger->filter && logger->filter(level, target);
}

// The filter is not consulted here; direct callers check enabled themselves.
void write(Level level, std::string_view target, std::string_view message) {
    auto logger = current();
    if (logger && logger->sink) logger->sink(level, target, message);
}

// Message "saved" with field n of value 3 gives "saved n=3"; values are not quoted or escaped.
std::string with_fields(std::string_view message, std::span<const Field> fields) {
    std::string text(message);
    for (const Field& field : fields) {
        if (!text.empty()) text += ' ';
        text += field.name;
        text += '=';
        text += field.value;
    }
    return text;
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    if (!enabled(level, target)) return;
    write(level, target, with_fields(message, fields));
}

}  // namespace qv::log
