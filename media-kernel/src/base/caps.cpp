/*
 * Starts from the constant flags, adds those the adapter facts support, then sets size limits,
 * with a fallback when no description was read.
 */
#include "base/caps.hpp"

namespace qv::kernel {

KernelCaps compute_caps(const AdapterFacts& facts) {
    KernelCaps caps{};
    caps.flags = QV_CAPS_ALWAYS;
    if (facts.has_adapter && facts.output0_has_output1) caps.flags |= QV_CAPS_DXGI_OUTPUT1;
    if (facts.wgc_supported) caps.flags |= QV_CAPS_WGC_SUPPORTED;
    if (facts.has_adapter && facts.description) {
        switch (facts.description->vendor_id) {
        case vendor_nvidia: caps.flags |= QV_CAPS_VENDOR_NVIDIA; break;
        case vendor_intel: caps.flags |= QV_CAPS_VENDOR_INTEL; break;
        case vendor_amd: caps.flags |= QV_CAPS_VENDOR_AMD; break;
        default: break;
        }
        caps.max_height = 4320;
        // Dedicated memory gives 7680x4320; an adapter that reports 0 gets 3840x4320.
        caps.max_width = facts.description->dedicated_video_memory != 0 ? 7680 : 3840;
    }
    // A width still 0 means the description block was skipped.
    if (caps.max_width == 0) {
        caps.max_width = 3840;
        caps.max_height = 2160;
    }
    caps.max_fps = 144;
    return caps;
}

}  // namespace qv::kernel
