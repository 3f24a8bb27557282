/*
 * Runs the password prompt until it yields a usable password or is cancelled, and picks the next
 * step when it yields none.
 */
#include "ui/password_prompt.hpp"

#include <utility>

#include "qv/auth/cred.hpp"

namespace qv::viewer {

PasswordPromptResult password_prompt_task(bool no_prompt, SharedPassword& shared, const TextPrompt& prompt) {
    if (no_prompt) return {PromptOutcome::not_shown, std::nullopt};
    std::string_view label = password_prompt_label;
    for (;;) {
        const std::optional<std::string> typed = prompt(password_prompt_title, label, true);
        if (!typed) return {PromptOutcome::cancelled, std::nullopt};
        // The check hands back its own form of the text; that form, not `typed`, is stored and
        // returned.
        auto usable = auth::usable_password(*typed);
        if (!usable) {
            label = password_prompt_again_label;
            continue;
        }
        // The window is gone before the lock is taken: the lock never waits on the user.
        shared.set(*usable);
        return {PromptOutcome::entered, std::move(*usable)};
    }
}

// Only a cancelled prompt with `from_dialog` set goes back; not_shown from the dialog still exits.
NoPasswordStep no_password_step(PromptOutcome outcome, bool from_dialog) {
    return outcome == PromptOutcome::cancelled && from_dialog ? NoPasswordStep::back_to_dialog
                                                              : NoPasswordStep::exit_with_hint;
}

}  // namespace qv::viewer
