#include "files/clip_file_sender.hpp"

namespace qv::viewer {
namespace {

// No toasts off Windows: every question is answered no at once.
class NoToasts final : public session::QuestionToasts {
public:
    void show_question(session::ToastQuestion, std::function<void(bool)> on_result) override { on_result(false); }
};

}  // namespace

session::QuestionToasts& system_question_toasts() {
    static NoToasts toasts;
    return toasts;
}

}  // namespace qv::viewer
