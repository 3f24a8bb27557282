/*
 * Opens one decoder through the openers passed in and records which one it is and why. A named
 * decoder is tried alone, and its failure is final. With no usable name Media Foundation goes
 * first and OpenH264 is tried only after it failed; if both fail, the text carries both reasons.
 */
#include "decode/decoder_choice.hpp"

#include <fmt/format.h>

namespace qv::kernel {

OpenedDecoder open_chosen_decoder(const std::optional<std::string>& qv_decoder, const DecoderOpeners& openers,
                                  std::unique_ptr<KernelDecoder>& made) {
    std::optional<std::string_view> value;
    if (qv_decoder) value = *qv_decoder;
    // Without a recognised value the choice is left to the order below.
    const DecoderWanted wanted = read_decoder_choice(value).value_or(DecoderWanted::either);
    std::string reason;
    if (wanted == DecoderWanted::openh264) {
        const int status = openers.openh264(made, reason);
        if (status == QV_KERNEL_OK) return {status, {QV_DECODER_OPENH264, "QV_DECODER=openh264"}};
        return {status, {QV_DECODER_NONE, fmt::format("QV_DECODER=openh264，但 OpenH264 用不了：{}", reason)}};
    }
    const int mf_status = openers.media_foundation(made, reason);
    if (wanted == DecoderWanted::media_foundation) {
        if (mf_status == QV_KERNEL_OK) return {mf_status, {QV_DECODER_MEDIA_FOUNDATION, "QV_DECODER=mf"}};
        return {mf_status,
                {QV_DECODER_NONE, fmt::format("QV_DECODER=mf，但 Media Foundation 用不了：{}", reason)}};
    }
    if (mf_status == QV_KERNEL_OK) return {mf_status, {QV_DECODER_MEDIA_FOUNDATION, "系统解码器，首选"}};
    // Saved before reason is cleared for the second opener; made is reset too, so nothing of the
    // failed attempt stays in it.
    const std::string mf_reason = reason;
    made.reset();
    reason.clear();
    const int status = openers.openh264(made, reason);
    if (status == QV_KERNEL_OK)
        return {status, {QV_DECODER_OPENH264, fmt::format("Media Foundation 用不了：{}", mf_reason)}};
    // Neither: Media Foundation's status, which tells a missing one (-3) apart.
    return {mf_status, {QV_DECODER_NONE, fmt::format("Media Foundation：{}；OpenH264：{}", mf_reason, reason)}};
}

}  // namespace qv::kernel
