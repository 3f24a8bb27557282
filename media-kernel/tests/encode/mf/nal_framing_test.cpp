// The encoder transform's NAL framing, decided once and rewritten into Annex B.
#include <gtest/gtest.h>

#include <vector>

#include "encode/mf/nal_framing.hpp"

namespace qv::kernel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Puts each unit's size in front of it as four big-endian bytes. A 300-byte unit starts with 00 00
// 01 2C.
Bytes length_prefixed(const std::vector<Bytes>& units) {
    Bytes out;
    for (const auto& unit : units) {
        const auto n = static_cast<std::uint32_t>(unit.size());
        out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

Bytes annex_b(const std::vector<Bytes>& units) {
    Bytes out;
    for (const auto& unit : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// The size must be at least 1, because the first byte is written unconditionally. The 0xAB filler
// has no zero bytes, so the body can't contain a start code by chance.
Bytes unit(std::size_t size, std::uint8_t header) {
    Bytes u(size, 0xAB);
    u[0] = header;
    return u;
}

TEST(NalFraming, LengthPrefixedUnitsThatLookLikeStartCodesAreRewritten) {
    struct Case {
        const char* name;
        std::vector<Bytes> units;
    };
    // The sizes make the length itself read as a start code: 1 is written 00 00 00 01, and 256 to
    // 511 are written 00 00 01 xx. A framer that looked only at the first bytes would take these
    // for Annex B.
    const Case cases[] = {
        {"first unit of 1 byte", {unit(1, 0x09), unit(40, 0x65)}},
        {"first unit of 256 bytes", {unit(256, 0x67), unit(9, 0x68)}},
        {"first unit of 300 bytes", {unit(300, 0x65)}},
        {"first unit of 511 bytes", {unit(511, 0x41), unit(2, 0x41)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh framer for each case, since a framer keeps its first decision.
        NalFramer framer;
        Bytes out;
        ASSERT_TRUE(framer.to_annex_b(length_prefixed(c.units).data(), length_prefixed(c.units).size(), out));
        EXPECT_EQ(out, annex_b(c.units));
        EXPECT_EQ(framer.framing(), NalFraming::length_prefixed);
    }
}

TEST(NalFraming, DecisionIsKeptForTheTransform) {
    NalFramer annex;
    Bytes out;
    const Bytes first = annex_b({unit(20, 0x67), unit(30, 0x65)});
    ASSERT_TRUE(annex.to_annex_b(first.data(), first.size(), out));
    EXPECT_EQ(out, first);
    // A later Annex-B output that also happens to parse as lengths stays as it is.
    const Bytes tricky = length_prefixed({unit(1, 0x09), unit(7, 0x41)});
    // These bytes also parse as lengths 1 and 7 that fill the buffer exactly, so only the
    // remembered decision keeps them unchanged.
    ASSERT_TRUE(annex.to_annex_b(tricky.data(), tricky.size(), out));
    EXPECT_EQ(out, tricky);

    NalFramer prefixed;
    const Bytes clean = length_prefixed({unit(5, 0x67)});
    ASSERT_TRUE(prefixed.to_annex_b(clean.data(), clean.size(), out));
    // Truncated last unit: only the complete ones.
    Bytes truncated = length_prefixed({unit(6, 0x65), unit(50, 0x41)});
    // The buffer shrinks from 64 to 54 bytes: the second length still says 50, but only 40 bytes
    // follow it.
    truncated.resize(truncated.size() - 10);
    ASSERT_TRUE(prefixed.to_annex_b(truncated.data(), truncated.size(), out));
    EXPECT_EQ(out, annex_b({unit(6, 0x65)}));
    // 3 bytes, a zero length, a length near 4 GiB: no packet.
    const Bytes three{0, 0, 1};
    EXPECT_FALSE(prefixed.to_annex_b(three.data(), three.size(), out));
    const Bytes zero{0, 0, 0, 0, 0x65};
    EXPECT_FALSE(prefixed.to_annex_b(zero.data(), zero.size(), out));
    // Adding the 4-byte prefix to this length in 32 bits would wrap to 3 and slip past a bounds
    // check.
    const Bytes huge{0xFF, 0xFF, 0xFF, 0xFF, 0x65, 0x88};
    EXPECT_FALSE(prefixed.to_annex_b(huge.data(), huge.size(), out));
    // A refused packet must not leave the earlier output behind in the buffer.
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace qv::kernel
