#include "clip_echo.hpp"

#include "qv/proto/clip_text.hpp"

namespace qv::host {

bool ClipEcho::take_local_text(std::string_view text) {
    if (text.size() > proto::max_clip_text) return false;
    {
        std::scoped_lock lock(sent_mutex_, remote_mutex_);
        if (last_sent_text_ == text || last_remote_clip_ == text) return false;
    }
    std::lock_guard lock(sent_mutex_);
    last_sent_text_ = std::string(text);
    return true;
}

void ClipEcho::remote_text_arriving(std::string_view text) {
    std::lock_guard lock(remote_mutex_);
    before_remote_ = last_remote_clip_;
    last_remote_clip_ = std::string(text);
}

void ClipEcho::remote_text_written(std::string_view text, bool written) {
    if (written) {
        std::lock_guard lock(sent_mutex_);
        last_sent_text_.reset();
        return;
    }
    std::lock_guard lock(remote_mutex_);
    if (last_remote_clip_ == text) last_remote_clip_ = before_remote_;
}

}  // namespace qv::host
