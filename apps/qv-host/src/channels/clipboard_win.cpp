#include "channels/clipboard_channel.hpp"
#include "qv/winui/clipboard.hpp"
#include "qv/winui/clipboard_watcher.hpp"
#include "qv/winui/toast.hpp"

namespace qv::host {
namespace {

// The question about copied files as a request toast of the toolkit.
class ToolkitToasts final : public session::QuestionToasts {
public:
    void show_question(session::ToastQuestion question, std::function<void(bool)> on_result) override {
        winui::show_toast(winui::ToastRequest{std::move(question.title), std::move(question.body),
                                              std::move(question.accept_label), std::move(question.cancel_label),
                                              winui::ToastCompletion(std::move(on_result)), question.timeout_secs});
    }
};

}  // namespace

ClipboardAccess system_clipboard() {
    ClipboardAccess clipboard;
    clipboard.get_files = [] { return winui::clipboard_get_files(); };
    clipboard.get_text = [] { return winui::clipboard_get_text(); };
    clipboard.set_text = [](std::string_view text) { return winui::clipboard_set_text(text); };
    clipboard.start_watcher = [](std::function<void()> on_change) -> std::shared_ptr<void> {
        auto watcher = winui::start_clipboard_watcher(std::move(on_change));
        if (!watcher) return nullptr;
        return std::make_shared<winui::ClipboardWatcher>(std::move(*watcher));
    };
    clipboard.toasts = std::make_shared<ToolkitToasts>();
    clipboard.notify = [](std::string_view title, std::string_view body) { winui::notify(title, body); };
    return clipboard;
}

}  // namespace qv::host
