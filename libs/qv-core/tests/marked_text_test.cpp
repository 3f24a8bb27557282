#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "qv/core/marked_text.hpp"

namespace {

using namespace std::string_literals;

struct MarkedCase {
    const char* what;
    std::string bytes;
    const char* text;    // nullptr: refused
    const char* reason;  // part of the refusal's words
};

TEST(MarkedText, ReadsWhatTheMarkNamesAndRefusesWhatIsNoText) {
    const MarkedCase cases[] = {
        {"plain UTF-8", "被控端 a\n", "被控端 a\n", ""},
        {"UTF-8 with its mark", "\xEF\xBB\xBF" "被控端", "被控端", ""},
        {"UTF-16 LE with its mark", "\xFF\xFE" "a\0\xAB\x88"s, "a\xE8\xA2\xAB", ""},
        {"UTF-16 BE with its mark", "\xFE\xFF" "\0a\x88\xAB"s, "a\xE8\xA2\xAB", ""},
        {"UTF-16 surrogate pair", "\xFF\xFE" "\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80", ""},
        {"empty", "", "", ""},
        {"random bytes", "\x93\x01\xFA\x80\xC3", nullptr, "不是文本"},
        {"UTF-8 mark, then no UTF-8", "\xEF\xBB\xBF\xFF", nullptr, "UTF-8 的字节顺序标记"},
        {"UTF-16 odd byte count", "\xFF\xFE" "a\0b"s, nullptr, "不是完整的 UTF-16"},
        {"UTF-16 lone surrogate", "\xFF\xFE" "\x00\xDC"s, nullptr, "不是完整的 UTF-16"},
        {"UTF-32 LE", "\xFF\xFE\0\0a\0\0\0"s, nullptr, "UTF-32"},
        {"UTF-32 BE", "\0\0\xFE\xFF\0\0\0a"s, nullptr, "UTF-32"},
        {"a NUL in UTF-8", "a\0b"s, nullptr, "NUL"},
        {"a NUL in UTF-16", "\xFF\xFE" "a\0\0\0"s, nullptr, "NUL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto text = qv::text_by_mark(c.bytes);
        if (c.text) {
            ASSERT_TRUE(text.has_value()) << text.error().display();
            EXPECT_EQ(*text, c.text);
        } else {
            ASSERT_FALSE(text.has_value()) << *text;
            EXPECT_NE(text.error().display().find(c.reason), std::string::npos) << text.error().display();
            // The words never carry the file's raw bytes.
            EXPECT_EQ(text.error().display().find('\xFF'), std::string::npos);
            EXPECT_EQ(text.error().display().find('\x93'), std::string::npos);
        }
    }
}

TEST(MarkedText, NamesTheEncodingOfTheMark) {
    EXPECT_EQ(qv::marked_encoding("\xFF\xFE" "a\0"s), qv::TextEncoding::utf16_little_endian);
    EXPECT_EQ(qv::marked_encoding("\xFF\xFE\0\0"s), qv::TextEncoding::utf32);
    EXPECT_EQ(qv::marked_encoding("abc"), qv::TextEncoding::unmarked);
    EXPECT_EQ(qv::encoding_name(qv::TextEncoding::utf16_big_endian), "UTF-16 BE");
}

}  // namespace
