/*
 * Puts clipboard questions to the user as toolkit toasts. Each question's texts, time limit and
 * result callback are moved or copied into one toast request.
 */
#include "files/clip_file_sender.hpp"
#include "qv/winui/toast.hpp"

namespace qv::viewer {
namespace {

class ToolkitToasts final : public session::QuestionToasts {
public:
    void show_question(session::ToastQuestion question, std::function<void(bool)> on_result) override {
        winui::ToastRequest request;
        request.title = std::move(question.title);
        request.body = std::move(question.body);
        request.accept_label = std::move(question.accept_label);
        request.cancel_label = std::move(question.cancel_label);
        // The user's yes or no comes back through this callback, not as a return value.
        request.on_result = winui::ToastCompletion(std::move(on_result));
        request.timeout_secs = question.timeout_secs;
        winui::show_toast(std::move(request));
    }
};

}  // namespace

session::QuestionToasts& system_question_toasts() {
    // Lives until the process exits, so callers may keep the reference.
    static ToolkitToasts toasts;
    return toasts;
}

}  // namespace qv::viewer
