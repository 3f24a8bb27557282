#pragma once
// The order in which the Media Foundation encoder tries the system's H.264
// encoder transforms: the GPU vendor's own first, each transform once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::kernel {

struct CandidateFacts {
    // The friendly name: nullopt when the attribute is missing; an empty
    // name reads as "(无名)".
    std::optional<std::string> name;
    std::array<std::uint8_t, 16> clsid{};  // zero when missing
};

struct OrderedCandidate {
    std::size_t index = 0;  // position in the enumeration
    std::string name;
    bool vendor_match = false;
};

// "intel", "nvidia" or "amd" from the kernel's capability flags (Intel wins,
// then NVIDIA, then AMD), or empty.
std::string_view vendor_word(std::uint32_t caps_flags);

// Drops later entries with a CLSID already seen, then puts the entries whose
// lower-cased name contains the vendor word first; the rest keep their order.
std::vector<OrderedCandidate> order_candidates(const std::vector<CandidateFacts>& enumerated, std::uint32_t caps_flags);

}  // namespace qv::kernel
