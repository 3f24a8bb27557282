#pragma once
// Which clipboard texts cross to the viewer. The host's own write of a text
// from the viewer shows up as a clipboard change like any other; it must not
// go back, and neither must a text the viewer was already sent.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv::host {

class ClipEcho {
public:
    // On the watcher thread: true when this text of the host's clipboard is
    // to go to the viewer (it is then remembered as sent).
    bool take_local_text(std::string_view text);

    // Before a text from the viewer is written to the host's clipboard: the
    // change that write causes is its echo.
    void remote_text_arriving(std::string_view text);
    // After the write: a text that did not reach the clipboard is not treated
    // as applied. One that did makes whatever was sent before new again, as
    // the viewer's clipboard no longer holds it.
    void remote_text_written(std::string_view text, bool written);

private:
    // Taken in this order when both are needed.
    std::mutex sent_mutex_;
    std::optional<std::string> last_sent_text_;
    std::mutex remote_mutex_;
    std::optional<std::string> last_remote_clip_;
    std::optional<std::string> before_remote_;  // what an unwritten text gives back
};

}  // namespace qv::host
