#pragma once
// One of the system's H.264 encoder transforms as a candidate for the
// opening (mf_opening.hpp), from its activation object.
#include <mfobjects.h>
#include <mftransform.h>
#include <mfidl.h>

#include <memory>
#include <string>

#include "base/com_ref.hpp"
#include "base/media_foundation_win.hpp"
#include "encode/mf/mf_opening.hpp"

namespace qv::kernel {

// Activates the transform on demand. Once activated, the transform is shut
// down (its IMFShutdown, then the activation's ShutdownObject) and released
// exactly once: with the candidate, or with the EncodeTransform it handed over.
// Both keep `mf` (media types, samples and buffers come from it) loaded.
std::unique_ptr<CandidateTransform> windows_candidate(std::shared_ptr<const MediaFoundation> mf,
                                                      ComRef<IMFActivate> activation, std::string name, bool hardware);

}  // namespace qv::kernel
