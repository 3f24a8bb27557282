#include "qv/session/clip_question.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "qv/session/clipfile.hpp"

namespace qv::session {

struct ClipFilesDecision::State {
    std::mutex mutex;
    bool decided = false;
    std::vector<std::string> paths;
    std::shared_ptr<ClipFileQueue> queue;
    std::shared_ptr<LastOfferedFiles> last_offered;

    void decide(bool accepted) {
        std::vector<std::string> taken_paths;
        std::shared_ptr<ClipFileQueue> taken_queue;
        std::shared_ptr<LastOfferedFiles> taken_slot;
        {
            std::lock_guard lock(mutex);
            if (decided) return;
            decided = true;
            taken_paths = std::move(paths);
            taken_queue = std::move(queue);
            taken_slot = std::move(last_offered);
        }
        if (accepted) {
            if (taken_queue) taken_queue->try_send(asio::error_code{}, std::move(taken_paths));
        } else if (taken_slot) {
            std::lock_guard lock(taken_slot->mutex);
            taken_slot->value.reset();
        }
    }

    // A question dropped without an answer was not accepted.
    ~State() { decide(false); }
};

ClipFilesDecision::ClipFilesDecision(std::vector<std::string> paths, std::shared_ptr<ClipFileQueue> queue,
                                     std::shared_ptr<LastOfferedFiles> last_offered)
    : state_(std::make_shared<State>()) {
    state_->paths = std::move(paths);
    state_->queue = std::move(queue);
    state_->last_offered = std::move(last_offered);
}

void ClipFilesDecision::on_clip_files_decision(bool accepted) const { state_->decide(accepted); }

std::shared_ptr<ClipFileQueue> make_clip_file_queue(const asio::any_io_executor& executor) {
    return std::make_shared<ClipFileQueue>(executor, std::numeric_limits<std::size_t>::max());
}

ToastQuestion clip_files_question(const std::vector<std::string>& paths) {
    const BatchSummary summary = batch_summary(paths);
    return ToastQuestion{fmt::format("发送 {} 个文件给控制端？", summary.count),
                         fmt::format("{}\n传输会占用上行带宽，远程画面可能变卡", summary.text), "发送", "取消", 5};
}

bool ask_to_send_clip_files(std::vector<std::string> paths, QuestionToasts& toasts,
                            std::shared_ptr<ClipFileQueue> queue, std::shared_ptr<LastOfferedFiles> last_offered) {
    std::erase_if(paths, [](const std::string& path) { return in_receive_dir(path); });
    if (paths.empty()) return false;
    std::string signature = file_set_signature(paths);
    {
        std::lock_guard lock(last_offered->mutex);
        if (last_offered->value == signature) return false;
        last_offered->value = std::move(signature);
    }
    ToastQuestion question = clip_files_question(paths);
    toasts.show_question(std::move(question),
                         ClipFilesDecision(std::move(paths), std::move(queue), std::move(last_offered)));
    return true;
}

}  // namespace qv::session
