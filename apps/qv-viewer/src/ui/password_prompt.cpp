#include "ui/password_prompt.hpp"

#include <utility>

namespace qv::viewer {

PasswordPromptResult password_prompt_task(bool no_prompt, SharedPassword& shared, const TextPrompt& prompt) {
    if (no_prompt) return {PromptOutcome::not_shown, std::nullopt};
    std::optional<std::string> typed = prompt(password_prompt_title, password_prompt_label, true);
    if (!typed) return {PromptOutcome::cancelled, std::nullopt};
    // The window is gone before the lock is taken: the lock never waits on the user.
    shared.set(*typed);
    return {PromptOutcome::entered, std::move(typed)};
}

NoPasswordStep no_password_step(PromptOutcome outcome, bool from_dialog) {
    return outcome == PromptOutcome::cancelled && from_dialog ? NoPasswordStep::back_to_dialog
                                                              : NoPasswordStep::exit_with_hint;
}

}  // namespace qv::viewer
