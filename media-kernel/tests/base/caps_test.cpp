/*
 * Checks compute_caps against a table of hand-built adapter facts, so the results don't depend on
 * the GPU of the machine running the tests.
 */
#include <gtest/gtest.h>

#include "base/caps.hpp"

namespace qv::kernel {
namespace {

// Expected flags are sums of bits: 1 for supported capture, 2 for output1, 4 in each row, then 8,
// 16 or 32 for NVIDIA, Intel or AMD. A readable description lifts the height to 4320 whoever the
// vendor is; the 7680 width appears in the rows with nonzero video memory. WARP has neither a
// vendor bit nor memory, hence 4 and 3840x4320.
struct CapsCase {
    const char* name;
    AdapterFacts facts;
    std::uint32_t flags;
    std::uint32_t max_width;
    std::uint32_t max_height;
};

TEST(Caps, ComputedFromAdapterFacts) {
    const CapsCase cases[] = {
        {"no device at all", {}, 4, 3840, 2160},
        {"no device, capture supported", {.wgc_supported = true}, 5, 3840, 2160},
        {"adapter without readable description", {.has_adapter = true, .output0_has_output1 = true}, 6, 3840, 2160},
        {"NVIDIA with video memory",
         {.wgc_supported = true,
          .has_adapter = true,
          .output0_has_output1 = true,
          .description = AdapterDescription{vendor_nvidia, 8ull << 30}},
         1 + 2 + 4 + 8,
         7680,
         4320},
        {"Intel without dedicated memory",
         {.has_adapter = true, .description = AdapterDescription{vendor_intel, 0}},
         4 + 16,
         3840,
         4320},
        {"AMD", {.has_adapter = true, .description = AdapterDescription{vendor_amd, 1}}, 4 + 32, 7680, 4320},
        {"WARP (Microsoft vendor)", {.has_adapter = true, .description = AdapterDescription{0x1414, 0}}, 4, 3840, 4320},
    };
    for (const auto& c : cases) {
        const KernelCaps caps = compute_caps(c.facts);
        EXPECT_EQ(caps.flags, c.flags) << c.name;
        EXPECT_EQ(caps.max_width, c.max_width) << c.name;
        EXPECT_EQ(caps.max_height, c.max_height) << c.name;
        EXPECT_EQ(caps.max_fps, 144u) << c.name;
    }
}

}  // namespace
}  // namespace qv::kernel
