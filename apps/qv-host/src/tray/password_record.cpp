#include "password_record.hpp"

#include <mutex>

namespace qv::host {

namespace {

struct Record {
    std::mutex mutex;
    std::optional<std::string> shown;
    std::optional<std::string> startup;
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

std::optional<std::string> startup_password() {
    std::lock_guard lock(record().mutex);
    return record().startup;
}

void remember_generated_password(std::string password) {
    std::lock_guard lock(record().mutex);
    if (!record().startup) record().startup = password;
    record().shown = std::move(password);
}

}  // namespace qv::host
