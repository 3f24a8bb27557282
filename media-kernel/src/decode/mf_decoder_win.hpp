#pragma once
// The system's Media Foundation H.264 decoder, opened into the kernel's
// decoder slot.
#include <memory>
#include <string>
#include <string_view>

#include "decode/decoder_slot.hpp"
#include "qv/media_kernel.h"

namespace qv::kernel {

class MediaFoundation;

// Creates the decoder transform and starts its thread, setting `made` exactly
// when it returns 0, else `reason`. Without `media_foundation` (a Windows
// without it, or one where it failed) there is no decoder: -3, with
// `unavailable` (why) as the reason.
int open_mf_decoder(std::shared_ptr<const MediaFoundation> media_foundation, std::string_view unavailable,
                    DecodedCallback callback, void* user, std::unique_ptr<KernelDecoder>& made, std::string& reason);

}  // namespace qv::kernel
