#pragma once
// What QV_ENCODER must say for the host to encode with OpenH264: read by the
// media kernel, which picks the encoder, and by the host, which names a value
// that picks nothing at start. One rule, so that the two never disagree.
#include <string_view>

namespace qv {

inline constexpr std::string_view openh264_encoder_word = "openh264";

// True for the word in any ASCII case, white space around it ignored.
bool names_openh264(std::string_view qv_encoder);

}  // namespace qv
