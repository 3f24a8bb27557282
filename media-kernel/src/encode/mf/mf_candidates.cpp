/*
 * Turns the enumerated transforms into a list to try, without duplicates and with the GPU vendor's
 * entries in front, each keeping its enumeration index.
 */
#include "encode/mf/mf_candidates.hpp"

#include <algorithm>

#include "qv/media_kernel.h"

namespace qv::kernel {

std::string_view vendor_word(std::uint32_t caps_flags) {
    if (caps_flags & QV_CAPS_VENDOR_INTEL) return "intel";
    if (caps_flags & QV_CAPS_VENDOR_NVIDIA) return "nvidia";
    if (caps_flags & QV_CAPS_VENDOR_AMD) return "amd";
    return {};
}

std::vector<OrderedCandidate> order_candidates(const std::vector<CandidateFacts>& enumerated,
                                               std::uint32_t caps_flags) {
    const std::string_view vendor = vendor_word(caps_flags);
    std::vector<OrderedCandidate> ordered;
    std::vector<std::array<std::uint8_t, 16>> seen;
    for (std::size_t i = 0; i < enumerated.size(); ++i) {
        const CandidateFacts& facts = enumerated[i];
        if (std::find(seen.begin(), seen.end(), facts.clsid) != seen.end()) continue;
        seen.push_back(facts.clsid);
        OrderedCandidate candidate;
        candidate.index = i;
        if (facts.name) candidate.name = facts.name->empty() ? "(无名)" : *facts.name;
        std::string lowered = candidate.name;
        // Only ASCII letters change, so the bytes of multi-byte UTF-8 characters stay intact.
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        // An empty word would be found in every name, hence the guard.
        candidate.vendor_match = !vendor.empty() && lowered.find(vendor) != std::string::npos;
        ordered.push_back(std::move(candidate));
    }
    // Stable, so the system's order survives in both groups: with "nvidia", indices 0 (other), 1
    // (NVIDIA), 2 (other) become 1, 0, 2.
    std::stable_partition(ordered.begin(), ordered.end(), [](const OrderedCandidate& c) { return c.vendor_match; });
    return ordered;
}

}  // namespace qv::kernel
