#include "qv/proto/clip_text.hpp"

#include <fmt/format.h>

#include "qv/core/utf.hpp"

namespace qv::proto {

std::string ClipMessageError::display() const {
    if (kind_ == Kind::TooLong) return fmt::format("剪贴板文本超过 {} 字节", max_clip_text);
    return fmt::format("非法的剪贴板消息（标签 {}）", tag_);
}

Result<Bytes, ClipMessageError> encode_clip_text(std::string_view text) {
    if (text.size() > max_clip_text) return std::unexpected(ClipMessageError::too_long());
    Bytes frame;
    frame.reserve(clip_text_header_size + text.size());
    frame.push_back(clip_text_tag);
    put_u32_le(frame, static_cast<std::uint32_t>(text.size()));
    frame.insert(frame.end(), text.begin(), text.end());
    return frame;
}

ClipTextParse decode_clip_text(std::span<const std::uint8_t> buffer) {
    if (buffer.empty()) return NeedMore{};
    if (buffer[0] != clip_text_tag) return ClipMessageError::bad_tag(buffer[0]);
    if (buffer.size() < clip_text_header_size) return NeedMore{};
    const std::uint32_t text_len = get_u32_le(buffer.subspan(1));
    if (text_len > max_clip_text) return ClipMessageError::too_long();
    const std::size_t total = clip_text_header_size + text_len;
    if (buffer.size() < total) return NeedMore{};
    const std::string_view text(reinterpret_cast<const char*>(buffer.data() + clip_text_header_size), text_len);
    if (!is_valid_utf8(text)) return ClipMessageError::bad_tag(clip_text_tag);
    return ClipText{std::string(text), total};
}

ClipTexts take_clip_texts(Bytes& buffer) {
    ClipTexts out;
    std::size_t offset = 0;
    for (;;) {
        auto parsed = decode_clip_text(std::span(buffer).subspan(offset));
        if (auto* error = std::get_if<ClipMessageError>(&parsed)) {
            out.error = *error;
            break;
        }
        auto* frame = std::get_if<ClipText>(&parsed);
        if (!frame) break;
        offset += frame->consumed;
        out.texts.push_back(std::move(frame->text));
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
    return out;
}

}  // namespace qv::proto
