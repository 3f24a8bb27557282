#include <gtest/gtest.h>

#include <string>

#include "identity/identity_der.hpp"

namespace {

using qv::Bytes;
namespace der = qv::net::der;

TEST(Der, IntegersAreMinimalAndPositive) {
    struct Case {
        Bytes magnitude;
        Bytes encoded;
    };
    const Case cases[] = {
        {{}, {0x02, 0x01, 0x00}},
        {{0x00}, {0x02, 0x01, 0x00}},
        {{0x05}, {0x02, 0x01, 0x05}},
        {{0x00, 0x00, 0x05}, {0x02, 0x01, 0x05}},
        {{0x80}, {0x02, 0x02, 0x00, 0x80}},
        {{0x00, 0x85, 0x01}, {0x02, 0x03, 0x00, 0x85, 0x01}},
        {{0x7f, 0xff}, {0x02, 0x02, 0x7f, 0xff}},
    };
    for (const auto& c : cases) EXPECT_EQ(der::unsigned_integer(c.magnitude), c.encoded);
}

TEST(Der, LengthsUseTheShortestForm) {
    struct Case {
        std::size_t size;
        Bytes header;
    };
    const Case cases[] = {
        {0, {0x04, 0x00}},
        {127, {0x04, 0x7f}},
        {128, {0x04, 0x81, 0x80}},
        {255, {0x04, 0x81, 0xff}},
        {256, {0x04, 0x82, 0x01, 0x00}},
        {70000, {0x04, 0x83, 0x01, 0x11, 0x70}},
    };
    for (const auto& c : cases) {
        const Bytes contents(c.size, 0xab);
        const Bytes encoded = der::octet_string(contents);
        ASSERT_EQ(encoded.size(), c.header.size() + c.size) << c.size;
        EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(c.header.size())), c.header)
            << c.size;
    }
}

TEST(Der, TaggedValues) {
    const Bytes ab = {0x61, 0x62};
    EXPECT_EQ(der::bit_string(ab), (Bytes{0x03, 0x03, 0x00, 0x61, 0x62}));
    EXPECT_EQ(der::context_constructed(3, ab), (Bytes{0xa3, 0x02, 0x61, 0x62}));
    EXPECT_EQ(der::context_primitive(2, ab), (Bytes{0x82, 0x02, 0x61, 0x62}));
    EXPECT_EQ(der::sequence({ab, ab}), (Bytes{0x30, 0x04, 0x61, 0x62, 0x61, 0x62}));
    EXPECT_EQ(der::set({ab}), (Bytes{0x31, 0x02, 0x61, 0x62}));
    EXPECT_EQ(der::utf8_string("ab"), (Bytes{0x0c, 0x02, 0x61, 0x62}));
}

}  // namespace
