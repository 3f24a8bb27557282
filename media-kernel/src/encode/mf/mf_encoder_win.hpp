#pragma once
// The Media Foundation encoder backend on Windows, as the encoder facade opens it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "encode/encode_threads.hpp"
#include "encode/encoder_slot.hpp"
#include "qv/media_kernel.h"

namespace qv::kernel {

class MediaFoundation;

// The opened encoder with status 0, or a status and its reason in err.
// Without `media_foundation` (a Windows without it, or one where it failed)
// nothing opens: -3, with `unavailable` (why) as the reason.
// `caps_flags` (the kernel's capability flags) orders the transforms tried;
// an encode thread a close has to leave running is counted in
// `abandoned_threads`.
OpenedEncoder open_mf_encoder(std::shared_ptr<const MediaFoundation> media_foundation, std::string_view unavailable,
                              std::uint32_t caps_flags, std::shared_ptr<AbandonedThreads> abandoned_threads,
                              const EncoderConfig* config, PacketCallback callback, void* user, char* err,
                              std::size_t errlen);

}  // namespace qv::kernel
