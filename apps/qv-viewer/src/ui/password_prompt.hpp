#pragma once
// The password prompt the client side of authentication starts when the host
// demands a password and the process has none yet. A password typed here is
// kept in the shared password, so every reconnection of the run reuses it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/shared_password.hpp"

namespace qv::viewer {

inline constexpr std::string_view password_prompt_title = "Quillvane 访问密码";
inline constexpr std::string_view password_prompt_label = "被控端设置了访问密码，请输入后继续（取消则放弃连接）：";
// The label of the prompt shown again after a password no host could have:
// the prompt's one line holds no more.
inline constexpr std::string_view password_prompt_again_label = "这不是访问密码：应为 6 位小写字母或数字，请重新输入：";

// How the prompt ended. A prompt the user turned down and one that was never
// shown (QV_NO_PROMPT) both leave the attempt without a password, but only
// the first is the user's choice, which a run started from the connect
// dialog answers by showing the dialog again.
enum class PromptOutcome { entered, cancelled, not_shown };

struct PasswordPromptResult {
    PromptOutcome outcome = PromptOutcome::not_shown;
    std::optional<std::string> password;  // the typed password, trimmed, only when entered

    friend bool operator==(const PasswordPromptResult&, const PasswordPromptResult&) = default;
};

// The window that asks: a title, a label and whether to mask the typing; the
// typed text, or nothing when cancelled or closed. On Windows this is
// qv::winui::prompt_text.
using TextPrompt =
    std::function<std::optional<std::string>(std::string_view title, std::string_view label, bool masked)>;

// Asks through `prompt` unless `no_prompt`, and stores an entered password in
// `shared`, without white space at either end. What no host could have as
// its password (an empty answer too) is never stored or returned: the prompt
// asks again, saying what a password looks like, until the user enters one
// or cancels. A cancelled or unshown prompt leaves `shared` as it was.
// Blocks while the prompt is on screen.
PasswordPromptResult password_prompt_task(bool no_prompt, SharedPassword& shared, const TextPrompt& prompt);

// What the run does when an attempt is left without a password.
enum class NoPasswordStep {
    exit_with_hint,  // the hint on standard error, then exit code 2
    back_to_dialog,  // the connect dialog again, prefilled with the code just used
};

// A prompt the user cancelled in a run from the connect dialog goes back to
// the dialog (the user may want another host or another try); every other
// case, and every run from the command line, ends with the hint.
NoPasswordStep no_password_step(PromptOutcome outcome, bool from_dialog);

}  // namespace qv::viewer
