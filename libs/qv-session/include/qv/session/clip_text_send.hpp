#pragma once
// A text the local user copies goes to the peer only when the clipboard
// channel can carry it; a larger one stays here, and the user is told so, or
// they would paste the peer's older text without knowing.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::session {

struct ClipTextNotice {
    std::string title;
    std::string body;
};

// Nothing when a copied text of `size` bytes can be sent; otherwise what the
// copying side shows. `peer` names the other side ("控制端" or "被控端").
std::optional<ClipTextNotice> oversized_clip_text(std::size_t size, std::string_view peer);

}  // namespace qv::session
