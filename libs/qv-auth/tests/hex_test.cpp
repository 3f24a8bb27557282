#include <gtest/gtest.h>

#include "qv/auth/hex.hpp"

namespace {

using qv::Bytes;
using qv::auth::hex_decode;

TEST(Hex, EncodesLowerCaseHighNibbleFirst) {
    const Bytes bytes = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
    EXPECT_EQ(qv::auth::hex_encode(bytes), "00017f80abff");
    EXPECT_EQ(qv::auth::hex_encode({}), "");
}

TEST(Hex, DecodeAcceptsEitherCaseAndRefusesTheWholeTextOnAnyFault) {
    struct Case {
        const char* text;
        std::optional<Bytes> expected;
    };
    const Case cases[] = {
        {"", Bytes{}},         {"00ff", Bytes{0x00, 0xff}}, {"ABcd", Bytes{0xab, 0xcd}}, {"a", std::nullopt},
        {"abc", std::nullopt}, {"0g", std::nullopt},        {"zz", std::nullopt},        {" 0", std::nullopt},
        {"0x", std::nullopt},  {"\xc3\xa9", std::nullopt},  {"00ff00fg", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_decode(c.text), c.expected) << c.text;
}

TEST(Hex, FixedLengthsNeedExactlyThatManyBytes) {
    const std::string h32(64, 'a');
    ASSERT_TRUE(qv::auth::hex_to_32(h32));
    EXPECT_EQ((*qv::auth::hex_to_32(h32))[31], 0xaa);
    EXPECT_FALSE(qv::auth::hex_to_32(std::string(62, 'a')));
    EXPECT_FALSE(qv::auth::hex_to_32(std::string(66, 'a')));
    EXPECT_FALSE(qv::auth::hex_to_32(std::string(63, 'a')));
    EXPECT_TRUE(qv::auth::hex_to_16(std::string(32, 'F')));
    EXPECT_FALSE(qv::auth::hex_to_16(std::string(30, 'f')));
    EXPECT_FALSE(qv::auth::hex_to_16(std::string(34, 'f')));
}

}  // namespace
