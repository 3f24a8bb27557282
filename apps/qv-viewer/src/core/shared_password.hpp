#pragma once
// The access password of the whole process: a password typed once (or given
// by option or environment) is reused by every reconnection of the same run.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qv/core/error.hpp"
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

// What every refusal of a password on the viewer tells the user a password
// looks like. A refused password never reaches the host, where a guess that
// could not be right would only count towards locking it for everyone.
inline constexpr std::string_view password_look_text = "访问密码是 6 位小写字母或数字";

// The password of --password or QV_PASSWORD (named by `source`) without white
// space at either end, or, when no host could have it, why: the run ends
// with that before it connects.
Result<std::string> configured_password(std::string_view given, std::string_view source);

// The password of a run started from the dialog: what was typed, without white
// space at either end, when it holds more than white space; otherwise the one
// from the command line or environment, which may be none. The text to show
// when what was typed could never be a host's password.
Result<std::optional<std::string>> dialog_run_password(std::string_view typed,
                                                       const std::optional<std::string>& configured);

// last-code.txt beside the credential file.
fs::path last_code_path();

// The dialog's first prefill: the file's text without white space at either
// end; empty when the file is missing, unreadable or not valid UTF-8.
std::string read_dialog_prefill(const fs::path& last_code_file);

}  // namespace qv::viewer
