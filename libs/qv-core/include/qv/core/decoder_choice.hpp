#pragma once
// What QV_DECODER asks of the viewer's decoder: read by the media kernel,
// which opens the decoder, and by the viewer, which names a value it does not
// know at start. One rule, so that the two never disagree.
#include <optional>
#include <string>
#include <string_view>

namespace qv {

enum class DecoderWanted {
    either,            // Media Foundation where it opens a decoder, else OpenH264
    media_foundation,  // only Media Foundation
    openh264,          // only OpenH264
};

inline constexpr std::string_view media_foundation_decoder_word = "mf";

// The choice a value makes (any ASCII case, white space around it ignored;
// unset or empty: either), or nothing for a word this does not know.
std::optional<DecoderWanted> read_decoder_choice(std::optional<std::string_view> qv_decoder);

// The line that names a QV_DECODER value picking nothing (cli::env_value_note),
// said by the viewer at start; nothing for a value it knows.
std::optional<std::string> decoder_choice_note(const std::optional<std::string>& qv_decoder);

}  // namespace qv
