#pragma once
// The two encoder backends the facade chooses between. Each opener returns
// the opened encoder with status 0, or a status and its reason in err.
#include <cstddef>

#include "encode/encoder_slot.hpp"
#include "qv/media_kernel.h"

namespace qv::kernel {

OpenedEncoder open_openh264_encoder(MediaKernel& kernel, const EncoderConfig* config, PacketCallback callback,
                                    void* user, char* err, std::size_t errlen);
OpenedEncoder open_mf_encoder(MediaKernel& kernel, const EncoderConfig* config, PacketCallback callback, void* user,
                              char* err, std::size_t errlen);

}  // namespace qv::kernel
