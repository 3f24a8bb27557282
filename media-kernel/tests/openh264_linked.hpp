#pragma once
// The OpenH264 entry points of the library linked into native tests and the bench.
#include <wels/codec_api.h>

#include "encode/openh264/openh264_encoder.hpp"

namespace qv::kernel {

inline OpenH264Library linked_openh264() {
    OpenH264Library library;
    library.create = &WelsCreateSVCEncoder;
    library.destroy = &WelsDestroySVCEncoder;
    library.version = &WelsGetCodecVersionEx;
    return library;
}

}  // namespace qv::kernel
