#include <gtest/gtest.h>

#include <vector>

#include "qv/net/stun.hpp"

namespace qv::net {
namespace {

// RFC 5769, 2.2: sample IPv4 response (with SOFTWARE, MESSAGE-INTEGRITY, FINGERPRINT).
const std::vector<std::uint8_t> rfc5769_ipv4 = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96,
};

// RFC 5769, 2.3: sample IPv6 response.
const std::vector<std::uint8_t> rfc5769_ipv6 = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf,
    0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20,
    0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe,
    0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c,
    0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c,
};

const StunTransactionId rfc5769_id = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// A success response with the given attributes (type, value) appended.
std::vector<std::uint8_t> response(std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> attributes,
                                   std::uint16_t type = 0x0101) {
    std::vector<std::uint8_t> out = {
        static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 0, 0x21, 0x12, 0xa4, 0x42};
    out.insert(out.end(), rfc5769_id.begin(), rfc5769_id.end());
    for (auto& [attr, value] : attributes) {
        out.push_back(static_cast<std::uint8_t>(attr >> 8));
        out.push_back(static_cast<std::uint8_t>(attr));
        out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
        while (out.size() % 4 != 0) out.push_back(0);
    }
    const auto length = out.size() - 20;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    return out;
}

const std::vector<std::uint8_t> mapped_10_0_0_1_port_80 = {0, 1, 0, 80, 10, 0, 0, 1};
const std::vector<std::uint8_t> xor_mapped_192_0_2_1 = {0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};

TEST(StunMessage, Rfc5769Vectors) {
    const auto v4 = parse_stun_message(rfc5769_ipv4);
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->type, stun_binding_success_type);
    EXPECT_EQ(v4->id, rfc5769_id);
    ASSERT_TRUE(v4->mapped);
    EXPECT_EQ(v4->mapped->address().to_string(), "192.0.2.1");
    EXPECT_EQ(v4->mapped->port(), 32853);

    const auto v6 = parse_stun_message(rfc5769_ipv6);
    ASSERT_TRUE(v6 && v6->mapped);
    EXPECT_EQ(v6->mapped->address().to_string(), "2001:db8:1234:5678:11:2233:4455:6677");
    EXPECT_EQ(v6->mapped->port(), 32853);
}

TEST(StunMessage, Request) {
    const auto request = stun_binding_request(rfc5769_id);
    const std::vector<std::uint8_t> expected = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7,
                                                0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
    EXPECT_EQ(std::vector<std::uint8_t>(request.begin(), request.end()), expected);
}

TEST(StunMessage, AttributeTable) {
    struct Row {
        const char* name;
        std::vector<std::uint8_t> datagram;
        const char* mapped;  // "ip:port", or nullptr for none
    };
    auto truncated_attribute = response({{0x0020, xor_mapped_192_0_2_1}});
    truncated_attribute[2] = 0;
    truncated_attribute[3] = 10;  // message ends inside the attribute value
    auto length_past_datagram = response({{0x0001, mapped_10_0_0_1_port_80}});
    length_past_datagram[3] = 200;  // the datagram's end bounds the walk
    const Row rows[] = {
        {"mapped only", response({{0x0001, mapped_10_0_0_1_port_80}}), "10.0.0.1:80"},
        {"xor preferred, either order", response({{0x0020, xor_mapped_192_0_2_1}, {0x0001, mapped_10_0_0_1_port_80}}),
         "192.0.2.1:32853"},
        {"neither", response({{0x8022, {1, 2, 3}}}), nullptr},
        {"last occurrence decides", response({{0x0001, {0, 1, 0, 1, 1, 1, 1, 1}}, {0x0001, mapped_10_0_0_1_port_80}}),
         "10.0.0.1:80"},
        {"unusable later occurrence clears", response({{0x0001, mapped_10_0_0_1_port_80}, {0x0001, {0, 1, 0, 80}}}),
         nullptr},
        {"unknown family", response({{0x0001, {0, 3, 0, 80, 1, 2, 3, 4}}}), nullptr},
        {"short IPv6 value", response({{0x0001, {0, 2, 0, 80, 1, 2, 3, 4, 5, 6, 7, 8}}}), nullptr},
        {"value past the message end", truncated_attribute, nullptr},
        {"message length past the datagram", length_past_datagram, "10.0.0.1:80"},
        {"port zero", response({{0x0001, {0, 1, 0, 0, 10, 0, 0, 1}}}), "10.0.0.1:0"},
    };
    for (const auto& row : rows) {
        const auto message = parse_stun_message(row.datagram);
        ASSERT_TRUE(message) << row.name;
        if (row.mapped == nullptr) {
            EXPECT_FALSE(message->mapped) << row.name;
        } else {
            ASSERT_TRUE(message->mapped) << row.name;
            EXPECT_EQ(message->mapped->address().to_string() + ":" + std::to_string(message->mapped->port()),
                      row.mapped)
                << row.name;
        }
    }
}

TEST(StunMessage, NotStun) {
    auto no_cookie = response({});
    no_cookie[4] = 0;
    EXPECT_FALSE(parse_stun_message(no_cookie));
    EXPECT_FALSE(parse_stun_message(std::vector<std::uint8_t>(19, 0)));
    EXPECT_EQ(parse_stun_message(response({}, 0x0111))->type, 0x0111);
}

}  // namespace
}  // namespace qv::net
