#pragma once
// Which decoder the viewer gets: the one QV_DECODER names, else Media
// Foundation where it opens a decoder and OpenH264 where it does not (an N
// edition without the Media Feature Pack, a server without the feature, a
// Media Foundation that failed). What was chosen and why is kept for the
// viewer to say.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "decode/decoder_slot.hpp"
#include "qv/core/decoder_choice.hpp"
#include "qv/media_kernel.h"

namespace qv::kernel {

struct DecoderChoice {
    std::int32_t kind = QV_DECODER_NONE;
    std::string why;  // why this decoder; with none, why neither could be used
    bool operator==(const DecoderChoice&) const = default;
};

// One way to open a decoder: 0 and `made`, or a status and its reason.
using DecoderOpener = std::function<int(std::unique_ptr<KernelDecoder>& made, std::string& reason)>;

struct DecoderOpeners {
    DecoderOpener media_foundation;
    DecoderOpener openh264;
};

struct OpenedDecoder {
    int status = QV_KERNEL_UNSUPPORTED;
    DecoderChoice choice;
};

// Opens the decoder `qv_decoder` (the variable's value as read) asks for;
// a value naming neither counts as unset.
OpenedDecoder open_chosen_decoder(const std::optional<std::string>& qv_decoder, const DecoderOpeners& openers,
                                  std::unique_ptr<KernelDecoder>& made);

}  // namespace qv::kernel
