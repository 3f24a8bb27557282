#include <gtest/gtest.h>

#include <numeric>

#include "qv/proto/frame.hpp"

namespace {

using qv::Bytes;
using qv::proto::FragmentHeader;
using qv::proto::fragment_frame;

Bytes pattern(std::size_t size, std::uint32_t seed = 1) {
    Bytes bytes(size);
    std::uint32_t state = seed;
    for (auto& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

TEST(FragmentHeader, IsNineBigEndianBytesAndParsesBack) {
    const FragmentHeader header{1, 2, 3, 3};
    const auto bytes = header.encode();
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), (Bytes{0, 0, 0, 1, 0, 2, 0, 3, 3}));

    const FragmentHeader wide{0xA1B2C3D4, 0xE5F6, 0x0102, 4};
    Bytes datagram;
    wide.append_to(datagram);
    datagram.push_back(0x99);
    EXPECT_EQ(FragmentHeader::parse(datagram), wide);
    EXPECT_EQ(qv::proto::fragment_payload(datagram).size(), 1u);
    EXPECT_TRUE(FragmentHeader::parse(datagram)->is_parity());

    datagram.resize(8);
    EXPECT_FALSE(FragmentHeader::parse(datagram));
    EXPECT_TRUE(qv::proto::fragment_payload(datagram).empty());
}

TEST(FragmentFrame, EmptyPayloadGivesOneHeaderOnlyFragment) {
    auto fragments = fragment_frame(7, {}, 1, 1200).value();
    ASSERT_EQ(fragments.size(), 1u);
    EXPECT_EQ(fragments[0].size(), 9u);
    EXPECT_EQ(FragmentHeader::parse(fragments[0]), (FragmentHeader{7, 0, 1, 3}));
}

TEST(FragmentFrame, KeyFrameOf2500BytesAt1200) {
    const Bytes payload = pattern(2500);
    auto fragments = fragment_frame(5, payload, 1, 1200).value();
    ASSERT_EQ(fragments.size(), 3u);
    const std::size_t sizes[] = {1200, 1200, 100};
    const std::uint8_t flags[] = {1, 1, 3};
    for (std::uint16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(fragments[i].size(), 9 + sizes[i]);
        EXPECT_EQ(FragmentHeader::parse(fragments[i]), (FragmentHeader{5, i, 3, flags[i]}));
    }
}

TEST(FragmentFrame, RequestedChunkIsClampedTo256Through1200) {
    struct Case {
        std::size_t requested;
        std::size_t used;
    };
    for (auto [requested, used] : {Case{0, 256}, Case{100, 256}, Case{255, 256}, Case{256, 256}, Case{700, 700},
                                   Case{1200, 1200}, Case{1201, 1200}, Case{5000, 1200}}) {
        auto fragments = fragment_frame(1, pattern(3000), 0, requested).value();
        EXPECT_EQ(fragments[0].size(), 9 + used) << requested;
    }
}

// Every chunk size the sender can use, with payloads just below, at and
// above a fragment boundary: the fragments put back together are the payload.
TEST(FragmentFrame, EveryChunkSizeCutsAndReassemblesExactly) {
    const Bytes source = pattern(4 * 1200 + 1);
    for (std::size_t chunk = 256; chunk <= 1200; ++chunk) {
        for (std::size_t length : {chunk - 1, chunk, chunk + 1, 3 * chunk + 17}) {
            const auto payload = std::span(source).first(length);
            auto fragments = fragment_frame(9, payload, 0, chunk).value();
            const std::size_t count = (length + chunk - 1) / chunk;
            ASSERT_EQ(fragments.size(), count);
            Bytes joined;
            for (std::size_t i = 0; i < count; ++i) {
                const auto header = FragmentHeader::parse(fragments[i]).value();
                ASSERT_EQ(header.index, i);
                ASSERT_EQ(header.count, count);
                ASSERT_EQ(header.flags, i + 1 == count ? 2 : 0);
                const auto slice = qv::proto::fragment_payload(fragments[i]);
                if (i + 1 < count) {
                    ASSERT_EQ(slice.size(), chunk);
                }
                joined.insert(joined.end(), slice.begin(), slice.end());
            }
            ASSERT_EQ(joined, Bytes(payload.begin(), payload.end())) << chunk << " " << length;
        }
    }
}

TEST(FragmentFrame, LastFlagIsAddedWithOrNotArithmetic) {
    // A caller that already has the last bit set must not turn the last
    // fragment into a parity datagram (2 + 2 = 4).
    auto fragments = fragment_frame(1, pattern(600), 3, 256).value();
    ASSERT_EQ(fragments.size(), 3u);
    EXPECT_EQ(fragments[0][8], 3);
    EXPECT_EQ(fragments[2][8], 3);
}

TEST(FragmentFrame, RefusesFramesBeyond65535Fragments) {
    const Bytes payload(65535 * 256 + 1, 0x5A);
    auto largest = fragment_frame(1, std::span(payload).first(65535 * 256), 0, 256);
    ASSERT_TRUE(largest);
    ASSERT_EQ(largest->size(), 65535u);
    EXPECT_EQ(FragmentHeader::parse(largest->back()), (FragmentHeader{1, 65534, 65535, 2}));
    largest->clear();

    auto too_many = fragment_frame(1, payload, 0, 256);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().message(), "视频帧过大：16776961 字节需要 65536 个分片，上限 65535");
}

// For groups of every length up to 8 over full-size fragments, each single
// lost fragment is the XOR of the parity datagram's payload and the rest of
// its group.
TEST(Parity, EveryLostFragmentIsRebuiltFromParityAndTheRest) {
    for (std::size_t chunk : {256u, 257u, 700u, 1199u, 1200u}) {
        const Bytes payload = pattern(8 * chunk, static_cast<std::uint32_t>(chunk));
        auto fragments = fragment_frame(3, payload, 1, chunk).value();
        for (std::uint16_t start = 0; start < 8; ++start) {
            for (std::uint16_t len = 1; start + len <= 8; ++len) {
                Bytes parity;
                for (std::uint16_t i = start; i < start + len; ++i) {
                    qv::proto::xor_into_parity(parity, qv::proto::fragment_payload(fragments[i]));
                }
                const Bytes datagram = qv::proto::parity_datagram(3, start, len, parity);
                ASSERT_EQ(FragmentHeader::parse(datagram), (FragmentHeader{3, start, len, 4}));
                const auto parity_payload = qv::proto::fragment_payload(datagram);
                for (std::uint16_t lost = start; lost < start + len; ++lost) {
                    std::vector<std::span<const std::uint8_t>> rest;
                    for (std::uint16_t i = start; i < start + len; ++i) {
                        if (i != lost) rest.push_back(qv::proto::fragment_payload(fragments[i]));
                    }
                    auto rebuilt = qv::proto::rebuild_fragment(parity_payload, rest);
                    ASSERT_TRUE(rebuilt);
                    const auto expected = qv::proto::fragment_payload(fragments[lost]);
                    ASSERT_EQ(*rebuilt, Bytes(expected.begin(), expected.end()))
                        << "chunk " << chunk << " group " << start << "+" << len << " lost " << lost;
                }
            }
        }
    }
}

TEST(Parity, ShortPayloadsAreZeroPaddedAndRebuildNeedsFullLengths) {
    Bytes parity;
    qv::proto::xor_into_parity(parity, Bytes{0x0F, 0xF0, 0x11});
    qv::proto::xor_into_parity(parity, Bytes{0xFF});
    EXPECT_EQ(parity, (Bytes{0xF0, 0xF0, 0x11}));

    const Bytes short_one{1, 2};
    const std::span<const std::uint8_t> others[] = {short_one};
    EXPECT_FALSE(qv::proto::rebuild_fragment(parity, others));
}

}  // namespace
