#include "qv/core/encoder_choice.hpp"

#include <algorithm>

#include "qv/core/utf.hpp"

namespace qv {

bool names_openh264(std::string_view qv_encoder) {
    const std::string_view word = trim_white_space(qv_encoder);
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return word.size() == openh264_encoder_word.size() &&
           std::ranges::equal(word, openh264_encoder_word, {}, lower);
}

}  // namespace qv
