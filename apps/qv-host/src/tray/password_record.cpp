#include "tray/password_record.hpp"

#include <mutex>

namespace qv::host {

namespace {

struct Record {
    std::mutex mutex;
    std::optional<std::string> shown;
};

Record& record() {
    static Record r;
    return r;
}

}  // namespace

std::optional<std::string> shown_password() {
    std::lock_guard lock(record().mutex);
    return record().shown;
}

void set_shown_password(std::string password) {
    std::lock_guard lock(record().mutex);
    record().shown = std::move(password);
}

void clear_shown_password() {
    std::lock_guard lock(record().mutex);
    record().shown.reset();
}

}  // namespace qv::host
