#pragma once
// The clipboard-text frame, sent back to back in both directions on the
// clipboard stream: u8 tag 1, u32 little-endian length, UTF-8 text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qv/core/bytes.hpp"
#include "qv/core/error.hpp"
#include "qv/proto/need_more.hpp"

namespace qv::proto {

inline constexpr std::uint8_t clip_text_tag = 1;
inline constexpr std::size_t clip_text_header_size = 5;
inline constexpr std::size_t max_clip_text = 1'048'576;

class ClipMessageError {
public:
    enum class Kind { TooLong, BadTag };

    static ClipMessageError too_long() { return ClipMessageError(Kind::TooLong, 0); }
    static ClipMessageError bad_tag(std::uint8_t tag) { return ClipMessageError(Kind::BadTag, tag); }

    Kind kind() const { return kind_; }
    std::uint8_t tag() const { return tag_; }
    std::string display() const;
    Error to_error() const { return Error(display()); }

    bool operator==(const ClipMessageError&) const = default;

private:
    ClipMessageError(Kind kind, std::uint8_t tag) : kind_(kind), tag_(tag) {}
    Kind kind_;
    std::uint8_t tag_;
};

// The whole frame for `text`; `TooLong` for a text that is never sent.
Result<Bytes, ClipMessageError> encode_clip_text(std::string_view text);

struct ClipText {
    std::string text;
    std::size_t consumed = 0;  // 5 + text length

    bool operator==(const ClipText&) const = default;
};

using ClipTextParse = std::variant<NeedMore, ClipText, ClipMessageError>;

// Decodes the frame at the front of `buffer`. A wrong tag is reported as soon
// as the first byte is there.
ClipTextParse decode_clip_text(std::span<const std::uint8_t> buffer);

struct ClipTexts {
    std::vector<std::string> texts;
    // Set when a bad frame stopped the decoding; the texts before it still count.
    std::optional<ClipMessageError> error;
};

// Takes every whole frame from the front of `buffer`, in order, leaving an
// incomplete last frame for more bytes. An error ends the channel: there is
// no resynchronisation, so nothing after a bad frame is decoded.
ClipTexts take_clip_texts(Bytes& buffer);

}  // namespace qv::proto
