#pragma once
// The access password of the whole process: a password typed once (or given
// by option or environment) is reused by every reconnection of the same run.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qv/core/files.hpp"

namespace qv::viewer {

class SharedPassword {
public:
    explicit SharedPassword(std::optional<std::string> initial) : password_(std::move(initial)) {}

    std::optional<std::string> get() const {
        std::lock_guard lock(mutex_);
        return password_;
    }
    void set(std::optional<std::string> password) {
        std::lock_guard lock(mutex_);
        password_ = std::move(password);
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> password_;
};

using SharedPasswordHolder = std::shared_ptr<SharedPassword>;

// The password of a run started from the dialog: what was typed, untrimmed,
// when it holds more than white space; otherwise the one from the command
// line or environment, which may be none.
std::optional<std::string> dialog_run_password(std::string_view typed, const std::optional<std::string>& configured);

// last-code.txt beside the credential file.
fs::path last_code_path();

// The dialog's first prefill: the file's text without white space at either
// end; empty when the file is missing, unreadable or not valid UTF-8.
std::string read_dialog_prefill(const fs::path& last_code_file);

}  // namespace qv::viewer
