#pragma once
// Which clipboard texts cross to the peer, on either side. This side's own
// write of a text from the peer shows up as a clipboard change like any
// other; it must not go back, and neither must a text the peer was already
// sent.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv::proto {

class ClipEcho {
public:
    // On the watcher thread: true when this text of the local clipboard is
    // to go to the peer (it is then remembered as sent). Texts over the
    // frame's limit never go.
    bool take_local_text(std::string_view text);

    // Before a text from the peer is written to the local clipboard: the
    // change that write causes is its echo, and whatever was sent before is
    // new again, as the peer's clipboard no longer holds it. Done before the
    // write, so that a change seen once the write is done finds it so.
    void remote_text_arriving(std::string_view text);
    // After the write: a text that did not reach the clipboard is not treated
    // as applied, and what was sent before counts as sent again (unless
    // something was sent meanwhile).
    void remote_text_written(std::string_view text, bool written);

private:
    std::mutex mutex_;
    std::optional<std::string> last_sent_text_;
    std::optional<std::string> last_remote_clip_;
    // What an unwritten text gives back.
    std::optional<std::string> remote_before_;
    std::optional<std::string> sent_before_remote_;
    bool sent_since_remote_ = false;
};

}  // namespace qv::proto
