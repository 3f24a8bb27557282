/*
 * Turns a text size above proto::max_clip_text into a notice that names the peer, and gives
 * nothing up to and including that limit. Sizes count bytes, not characters.
 */
#include "qv/session/clip_text_send.hpp"

#include <fmt/format.h>

#include "qv/proto/clip_text.hpp"

namespace qv::session {

std::optional<ClipTextNotice> oversized_clip_text(std::size_t size, std::string_view peer) {
    if (size <= proto::max_clip_text) return std::nullopt;
    return ClipTextNotice{
        .title = "剪贴板文本太大，没有同步",
        .body = fmt::format("复制的文本有 {} 字节，超过剪贴板同步的上限 {} 字节（1 MiB）；{}的剪贴板还是之前的内容。"
                            "大段文字请存成文件再发送。",
                            size, proto::max_clip_text, peer),
    };
}

}  // namespace qv::session
