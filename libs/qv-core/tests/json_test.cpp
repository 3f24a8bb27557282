#include <gtest/gtest.h>

#include "qv/core/json.hpp"
#include "qv/core/utf.hpp"

namespace {

// The keys a record reader of these tests knows, at every level it reads.
constexpr std::string_view known[] = {"a", "b", "k", "o", "list"};

qv::Result<qv::json::Json> parse_strict(std::string_view text) { return qv::json::parse_strict(text, known); }

TEST(JsonStrict, AcceptsOneValueWithTrailingWhiteSpace) {
    auto value = parse_strict("{\"b\":1,\"a\":[true,\"x\"]} \t\r\n\n");
    ASSERT_TRUE(value) << value.error().display();
    // Key order is kept as read.
    EXPECT_EQ(qv::json::compact(*value), "{\"b\":1,\"a\":[true,\"x\"]}");
}

TEST(JsonStrict, RefusesMalformedInput) {
    const char* cases[] = {
        "",                           // nothing
        "{\"a\":1} x",                // trailing data
        "{\"a\":1}{\"a\":1}",         // two values
        "{\"a\":1,\"a\":2}",          // duplicate key
        "{\"o\":{\"k\":1,\"k\":1}}",  // duplicate in a nested object
        "{\"a\":1,}",                 // trailing comma
        "{\"a\":1} // c",             // comments are not JSON
        "{\"a\":1}\f",                // form feed is not JSON white space
    };
    for (const char* text : cases) EXPECT_FALSE(parse_strict(text)) << text;
    EXPECT_EQ(parse_strict("{\"a\":1,\"a\":2}").error().message(), "duplicate field `a`");
    // The same key in sibling objects is fine.
    EXPECT_TRUE(parse_strict("[{\"k\":1},{\"k\":2}]"));
}

// What the reader says of a file never holds bytes of it that are no
// printable text: a UTF-16 or UTF-32 file is named by its encoding, other
// bytes are left out; printable ones still show where the text went wrong.
TEST(JsonStrict, ErrorsNameTheEncodingNotTheBytes) {
    const std::string utf16(
        std::string("\xFF\xFE{\0\"\0a\0\"\0:\0"
                    "1\0}\0",
                    16));
    struct Case {
        std::string text;
        std::string message;  // empty: only checked for raw bytes
    };
    const Case cases[] = {
        {utf16, "它是 UTF-16 LE 编码的文本（以字节顺序标记开头），这里只读 UTF-8 的 JSON"},
        {std::string("\xFE\xFF\0{\0}", 6), "它是 UTF-16 BE 编码的文本（以字节顺序标记开头），这里只读 UTF-8 的 JSON"},
        {std::string("\xFF\xFE\0\0{\0\0\0", 8), "它是 UTF-32 编码的文本（以字节顺序标记开头），这里只读 UTF-8 的 JSON"},
        {"\xFF\xFE", ""},
        {"{\"a\":\"\xFF\xC3\"}", ""},
        {"\x80\x90garbage", ""},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_strict(c.text);
        ASSERT_FALSE(parsed);
        const std::string message = parsed.error().display();
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_EQ(message.find("last read"), std::string::npos) << message;
        EXPECT_TRUE(qv::is_valid_utf8(message)) << message;
        for (const char ch : message) EXPECT_FALSE(ch >= 0 && ch < 0x20) << message;
    }
    // Within the file's printable text, where it went wrong is still quoted.
    const auto typo = parse_strict("{\"a\":tru}");
    ASSERT_FALSE(typo);
    EXPECT_NE(typo.error().message().find("last read: '\"a\":tru}'"), std::string::npos) << typo.error().message();
}

TEST(JsonStrict, NestingDeeperThan128LevelsIsRefused) {
    const auto nested = [](int levels, char open, char close) {
        return std::string(static_cast<std::size_t>(levels), open) +
               std::string(static_cast<std::size_t>(levels), close);
    };
    EXPECT_TRUE(parse_strict(nested(128, '[', ']')));
    EXPECT_FALSE(parse_strict(nested(129, '[', ']')));
    std::string objects;
    for (int i = 0; i < 129; ++i) objects += "{\"a\":";
    objects += "1" + std::string(129, '}');
    EXPECT_EQ(parse_strict(objects).error().message(), "recursion limit exceeded: more than 128 levels");
    EXPECT_FALSE(parse_strict(nested(20000, '[', ']')));
}

// Records skip an unknown key with its value, whatever that value holds; a
// known key twice is refused at every level the reader reaches through known
// keys.
TEST(JsonStrict, DuplicatesCountOnlyWhereTheRecordReads) {
    const struct {
        const char* text;
        bool read;
    } cases[] = {
        {R"({"a":1,"x":{"k":1,"k":2}})", true},  {R"({"a":1,"x":[{"a":1,"a":2}],"y":{"z":{"b":1,"b":1}}})", true},
        {R"({"x":1,"x":2,"a":1})", true},        {R"({"x":{"k":1},"x":{"k":2}})", true},
        {R"({"a":1,"o":{"k":1,"k":2}})", false}, {R"({"list":[{"k":1},{"k":1,"k":2}]})", false},
        {R"([{"a":1,"a":2}])", false},           {R"({"x":{"o":1},"o":{"k":{"z":{"b":1,"b":2}},"k":0}})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_strict(c.text).has_value(), c.read) << c.text;
    // The skipped value is not kept, but still has to be JSON.
    const auto kept = parse_strict(R"({"x":{"k":1,"k":2},"a":1})");
    ASSERT_TRUE(kept);
    EXPECT_EQ(qv::json::compact(*kept), R"({"a":1})");
    EXPECT_FALSE(parse_strict(R"({"x":{"k":1,},"a":1})"));
    // A document read whole counts every key.
    EXPECT_FALSE(qv::json::parse_strict(R"({"x":{"k":1,"k":2},"a":1})"));
}

// A reader may know different keys at different places: the filter sees the
// way to the object (keys and array positions), and only there do its keys
// count, duplicates included.
TEST(JsonStrict, KnownKeysCanDependOnWhereTheObjectIs) {
    const qv::json::KeyFilter known = [](std::span<const qv::json::JsonStep> path, std::string_view key) {
        if (path.empty()) return key == "list" || key == "a";
        return path.size() == 2 && path[0].key == "list" && path[1].in_array && key == "k";
    };
    const auto read = qv::json::parse_record(R"({"a":{"k":1,"k":2,"z":3},"list":[{"k":1,"a":2,"a":3}],"z":1})", known);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(qv::json::compact(*read), R"({"a":{},"list":[{"k":1}]})");
    EXPECT_EQ(qv::json::parse_record(R"({"list":[{"k":1},{"k":1,"k":2}]})", known).error().message(),
              "duplicate field `k`");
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
