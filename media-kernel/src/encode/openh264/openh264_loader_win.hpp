#pragma once
// The OpenH264 encoder backend on Windows, loaded at run time, as the encoder
// facade opens it.
#include <cstddef>

#include "encode/encoder_slot.hpp"
#include "qv/media_kernel.h"

namespace qv::kernel {

// The opened encoder with status 0, or a status and its reason in err.
OpenedEncoder open_openh264_encoder(const EncoderConfig* config, PacketCallback callback, void* user, char* err,
                                    std::size_t errlen);

}  // namespace qv::kernel
