#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "qv/core/bytes.hpp"
#include "qv/net/lan.hpp"

namespace {

using qv::net::LanMessage;

std::optional<LanMessage> parse(std::string_view text) { return qv::net::parse_discovery_datagram(qv::as_bytes(text)); }

TEST(Lan, ParsesRequestsAndReplies) {
    struct Case {
        std::string datagram;
        std::optional<LanMessage> expected;
    };
    const Case cases[] = {
        {"QVD1 abcdefghjk", LanMessage{"abcdefghjk", "QVD1", std::nullopt}},
        {"  QVD2 abcdefghjk 47777\r\n", LanMessage{"abcdefghjk", "QVD2", 47777}},
        {"QVD2 abcdefghjk +47777", LanMessage{"abcdefghjk", "QVD2", 47777}},
        {"QVD2 abcdefghjk 65535", LanMessage{"abcdefghjk", "QVD2", 65535}},
        {"QVD2 abcdefghjk 70000", LanMessage{"abcdefghjk", "QVD2", std::nullopt}},
        {"QVD2 abcdefghjk -1", LanMessage{"abcdefghjk", "QVD2", std::nullopt}},
        {"QVD2 abcdefghjk +", LanMessage{"abcdefghjk", "QVD2", std::nullopt}},
        {"QVD2 abcdefghjk 0", LanMessage{"abcdefghjk", "QVD2", std::nullopt}},
        {"QVD2 abcdefghjk 00000", LanMessage{"abcdefghjk", "QVD2", std::nullopt}},
        {"QVD1 a b c", LanMessage{"a", "QVD1", std::nullopt}},
        {"QVD1 AbC-九 1", LanMessage{"AbC-九", "QVD1", 1}},
        {"QVD1\tabcdefghjk", LanMessage{"abcdefghjk", "QVD1", std::nullopt}},
        {"QVD2\u3000abcdefghjk\u00A047777\u2028", LanMessage{"abcdefghjk", "QVD2", 47777}},
        {"QVD1", std::nullopt},
        {"QVD1   ", std::nullopt},
        {"QVD", std::nullopt},
        {"qvd1 abcdefghjk", std::nullopt},
        {"QVD3 abcdefghjk", std::nullopt},
        {"XQVD1 abcdefghjk", std::nullopt},
        {"", std::nullopt},
        {"QVD1 abc\xFF", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagram);
        EXPECT_EQ(parse(c.datagram), c.expected);
    }
}

TEST(Lan, FormatsMessagesThatParseBack) {
    EXPECT_EQ(qv::net::format_discovery_reply("abcdefghjk", 47777), "QVD2 abcdefghjk 47777");
    EXPECT_EQ(qv::net::format_discovery_request("ABCDEFGHJK"), "QVD1 ABCDEFGHJK");
    const auto reply = parse(qv::net::format_discovery_reply("abcdefghjk", 47601));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (LanMessage{"abcdefghjk", "QVD2", 47601}));
}

}  // namespace
