#include "qv/proto/clip_echo.hpp"

#include <utility>

#include "qv/proto/clip_text.hpp"

namespace qv::proto {

bool ClipEcho::take_local_text(std::string_view text) {
    if (text.size() > max_clip_text) return false;
    std::lock_guard lock(mutex_);
    if (last_sent_text_ == text || last_remote_clip_ == text) return false;
    last_sent_text_ = std::string(text);
    sent_since_remote_ = true;
    return true;
}

void ClipEcho::remote_text_arriving(std::string_view text) {
    std::lock_guard lock(mutex_);
    remote_before_ = std::exchange(last_remote_clip_, std::string(text));
    sent_before_remote_ = std::exchange(last_sent_text_, std::nullopt);
    sent_since_remote_ = false;
}

void ClipEcho::remote_text_written(std::string_view text, bool written) {
    if (written) return;
    std::lock_guard lock(mutex_);
    if (last_remote_clip_ == text) last_remote_clip_ = remote_before_;
    if (!sent_since_remote_) last_sent_text_ = sent_before_remote_;
}

}  // namespace qv::proto
