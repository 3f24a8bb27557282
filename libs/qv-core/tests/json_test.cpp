#include <gtest/gtest.h>

#include "qv/core/json.hpp"

namespace {

using qv::json::parse_strict;

TEST(JsonStrict, AcceptsOneValueWithTrailingWhiteSpace) {
    auto value = parse_strict("{\"b\":1,\"a\":[true,\"x\"]} \t\r\n\n");
    ASSERT_TRUE(value) << value.error().display();
    // Key order is kept as read.
    EXPECT_EQ(qv::json::compact(*value), "{\"b\":1,\"a\":[true,\"x\"]}");
}

TEST(JsonStrict, RefusesMalformedInput) {
    const char* cases[] = {
        "",                        // nothing
        "{\"a\":1} x",             // trailing data
        "{\"a\":1}{\"a\":1}",      // two values
        "{\"a\":1,\"a\":2}",       // duplicate key
        "{\"o\":{\"k\":1,\"k\":1}}",  // duplicate in a nested object
        "{\"a\":1,}",              // trailing comma
        "{\"a\":1} // c",          // comments are not JSON
        "{\"a\":1}\f",             // form feed is not JSON white space
    };
    for (const char* text : cases) EXPECT_FALSE(parse_strict(text)) << text;
    EXPECT_EQ(parse_strict("{\"a\":1,\"a\":2}").error().message(), "duplicate field `a`");
    // The same key in sibling objects is fine.
    EXPECT_TRUE(parse_strict("[{\"k\":1},{\"k\":2}]"));
}

TEST(JsonStrict, NestingDeeperThan128LevelsIsRefused) {
    const auto nested = [](int levels, char open, char close) {
        return std::string(static_cast<std::size_t>(levels), open) + std::string(static_cast<std::size_t>(levels), close);
    };
    EXPECT_TRUE(parse_strict(nested(128, '[', ']')));
    EXPECT_FALSE(parse_strict(nested(129, '[', ']')));
    std::string objects;
    for (int i = 0; i < 129; ++i) objects += "{\"a\":";
    objects += "1" + std::string(129, '}');
    EXPECT_EQ(parse_strict(objects).error().message(), "recursion limit exceeded: more than 128 levels");
    EXPECT_FALSE(parse_strict(nested(20000, '[', ']')));
}

TEST(JsonStrict, IntegerWidths) {
    using qv::json::Json;
    EXPECT_EQ(qv::json::read_uint<std::uint8_t>(Json(255)).value(), 255);
    EXPECT_EQ(qv::json::read_uint<std::uint8_t>(Json(256)).error().message(),
              "invalid value: integer `256`, expected u8");
    EXPECT_EQ(qv::json::read_uint<std::uint32_t>(Json(-1)).error().message(),
              "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(qv::json::read_uint<std::uint32_t>(Json("1")).error().message(),
              "invalid type: string \"1\", expected u32");
    EXPECT_FALSE(qv::json::read_uint<std::uint32_t>(Json(1.5)));
    EXPECT_EQ(qv::json::read_int<std::int32_t>(Json(-5)).value(), -5);
    EXPECT_EQ(qv::json::read_uint<std::uint64_t>(*parse_strict("18446744073709551615")).value(),
              18446744073709551615ull);
}

}  // namespace
