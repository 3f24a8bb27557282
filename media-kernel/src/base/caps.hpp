#pragma once
// The capability record reported at kernel creation, computed from what the
// Direct3D device's adapter told us (kept apart from DXGI so it can be tested).
#include <cstdint>
#include <optional>

#include "qv/media_kernel.h"

namespace qv::kernel {

struct AdapterDescription {
    std::uint32_t vendor_id = 0;
    std::uint64_t dedicated_video_memory = 0;
};

struct AdapterFacts {
    bool wgc_supported = false;
    bool has_adapter = false;
    bool output0_has_output1 = false;
    // Empty when there is no adapter or its description could not be read.
    std::optional<AdapterDescription> description;
};

inline constexpr std::uint32_t vendor_nvidia = 0x10DE;
inline constexpr std::uint32_t vendor_intel = 0x8086;
inline constexpr std::uint32_t vendor_amd = 0x1002;

KernelCaps compute_caps(const AdapterFacts& facts);

}  // namespace qv::kernel
