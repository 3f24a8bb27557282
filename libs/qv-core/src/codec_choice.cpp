#include "qv/core/encoder_choice.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qv/core/command_line.hpp"
#include "qv/core/decoder_choice.hpp"
#include "qv/core/utf.hpp"

namespace qv {
namespace {

bool is_word(std::string_view value, std::string_view word) {
    const std::string_view trimmed = trim_white_space(value);
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return trimmed.size() == word.size() && std::ranges::equal(trimmed, word, {}, lower);
}

}  // namespace

bool names_openh264(std::string_view qv_encoder) { return is_word(qv_encoder, openh264_encoder_word); }

std::optional<DecoderWanted> read_decoder_choice(std::optional<std::string_view> qv_decoder) {
    if (!qv_decoder || trim_white_space(*qv_decoder).empty()) return DecoderWanted::either;
    if (is_word(*qv_decoder, openh264_encoder_word)) return DecoderWanted::openh264;
    if (is_word(*qv_decoder, media_foundation_decoder_word)) return DecoderWanted::media_foundation;
    return std::nullopt;
}

std::optional<std::string> decoder_choice_note(const std::optional<std::string>& qv_decoder) {
    if (!qv_decoder || read_decoder_choice(*qv_decoder)) return std::nullopt;
    return cli::env_value_note("QV_DECODER", *qv_decoder,
                               fmt::format("不认识（只认 {} 或 {}）", openh264_encoder_word, media_foundation_decoder_word),
                               "先用 Media Foundation 解码，不行再用 OpenH264");
}

}  // namespace qv
