#pragma once
// Walks DER in tests, independently of the writer under test: splits a
// constructed value into its elements and checks each tag and length.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

namespace qv::net::test {

struct Element {
    std::uint8_t tag = 0;
    std::span<const std::uint8_t> contents;
    std::span<const std::uint8_t> whole;  // tag, length and contents
};

// The elements that follow one another in `bytes`; fails the test on a
// malformed or non-minimal length.
inline std::vector<Element> elements(std::span<const std::uint8_t> bytes) {
    std::vector<Element> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t start = at;
        if (bytes.size() - at < 2) {
            ADD_FAILURE() << "truncated element at " << at;
            return out;
        }
        const std::uint8_t tag = bytes[at++];
        std::size_t length = bytes[at++];
        if (length & 0x80) {
            const std::size_t octets = length & 0x7f;
            if (octets == 0 || octets > 3 || bytes.size() - at < octets) {
                ADD_FAILURE() << "bad long length at " << start;
                return out;
            }
            length = 0;
            for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | bytes[at++];
            EXPECT_GE(length, 0x80u) << "long form used for a short length at " << start;
            EXPECT_NE(bytes[start + 2], 0) << "length with a leading zero octet at " << start;
        }
        if (bytes.size() - at < length) {
            ADD_FAILURE() << "contents overrun at " << start;
            return out;
        }
        out.push_back({tag, bytes.subspan(at, length), bytes.subspan(start, at + length - start)});
        at += length;
    }
    return out;
}

// The elements inside one constructed value whose tag must be `tag`.
inline std::vector<Element> children(const Element& parent, std::uint8_t tag) {
    EXPECT_EQ(parent.tag, tag);
    return elements(parent.contents);
}

// The contents of a non-negative INTEGER as DER has them: at least one byte,
// the first below 0x80, and a leading 0x00 only before a byte of 0x80 or
// above (which would otherwise make the value negative), so never needless.
inline void expect_der_non_negative_integer(std::span<const std::uint8_t> contents) {
    ASSERT_FALSE(contents.empty()) << "INTEGER without contents";
    EXPECT_LT(contents[0], 0x80) << "negative INTEGER";
    if (contents.size() > 1 && contents[0] == 0x00) {
        EXPECT_GE(contents[1], 0x80) << "INTEGER with a needless leading 0x00";
    }
}

inline std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> span) { return {span.begin(), span.end()}; }

}  // namespace qv::net::test
