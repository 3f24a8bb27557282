#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "qv/core/utf.hpp"

namespace {

TEST(Utf, RoundTripsChineseAndSurrogatePairs) {
    const std::string text = "被控端 😀 a";
    const std::u16string wide = qv::utf8_to_utf16(text);
    EXPECT_EQ(wide, u"被控端 😀 a");
    EXPECT_EQ(qv::utf16_to_utf8(wide), text);
    EXPECT_EQ(qv::wide_to_utf8(qv::utf8_to_wide(text)), text);
}

TEST(Utf, BrokenInputBecomesReplacementCharacter) {
    struct Case {
        std::string input;
        std::u16string expected;
    };
    const Case cases[] = {
        {"\xC0\xAF", u"\uFFFD"},      // overlong
        {"\xED\xA0\x80", u"\uFFFD"},  // encoded surrogate
        {"a\xE4\xB8", u"a\uFFFD"},    // truncated sequence
        {"\xFF", u"\uFFFD"},          // never a lead byte
    };
    for (const auto& c : cases) EXPECT_EQ(qv::utf8_to_utf16(c.input), c.expected) << c.input.size();
    EXPECT_EQ(qv::utf16_to_utf8(u"x\xD800y"), "x\xEF\xBF\xBDy");  // lone surrogate
}

TEST(Utf, ValidityAndCharacterCount) {
    EXPECT_TRUE(qv::is_valid_utf8("abc 中文 \xEF\xBF\xBD"));
    EXPECT_FALSE(qv::is_valid_utf8("\xC0\xAF"));
    EXPECT_FALSE(qv::is_valid_utf8("ab\xE4"));
    EXPECT_EQ(qv::utf8_char_count("ab中文😀"), 5u);
}

}  // namespace

namespace {

TEST(Utf, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"\u3000值\u3000", "值"},    // ideographic space
        {"\u00A0a b\u2029", "a b"},  // no-break space, paragraph separator
        {"\r\n key = 1 \r", "key = 1"},
        {"a\u200B", "a\u200B"},  // zero-width space is not White_Space
        {"设置", "设置"},
        {"\xE4\xB8", "\xE4\xB8"},  // broken tail is kept, not misread
    };
    for (const auto& c : cases) EXPECT_EQ(qv::trim_white_space(c.input), c.expected) << c.input;
}

TEST(Utf, SplitCutsAtEveryRunOfUnicodeWhiteSpace) {
    struct Case {
        std::string input;
        std::vector<std::string_view> expected;
    };
    const Case cases[] = {
        {"", {}},
        {" \t\r\n", {}},
        {"a", {"a"}},
        {"  QVD2 abc 47777\r\n", {"QVD2", "abc", "47777"}},
        {"QVD2\u3000abc\u00A047777\u2028", {"QVD2", "abc", "47777"}},  // ideographic, no-break, line separator
        {"\u1680a\u205Fb\u202Fc\u2000d\u200Ae\u0085f", {"a", "b", "c", "d", "e", "f"}},
        {"a\u200Bb 九\u3000", {"a\u200Bb", "九"}},  // zero-width space is not White_Space
        {"x\xE4\xB8 y", {"x\xE4\xB8", "y"}},        // broken sequence stays in its word
    };
    for (const auto& c : cases) EXPECT_EQ(qv::split_white_space(c.input), c.expected) << c.input;
}

// Outside text on a console: every control, every byte that is not UTF-8 and
// every character that turns or breaks the line is shown escaped; printable
// text, CJK included, stays; long texts are cut with a mark.
TEST(Utf, PrintableTextEscapesWhatCouldSteerAConsole) {
    const struct {
        std::string raw;
        std::string shown;
    } cases[] = {
        {"文件「报告.pdf」已保存 ok", "文件「报告.pdf」已保存 ok"},
        {"\x1b[2J\x1b[1;1H清屏", "\\x1b[2J\\x1b[1;1H清屏"},
        {"\x1b]0;假标题\x07", "\\x1b]0;假标题\\x07"},
        {"a\r\nb\tc\x7f", "a\\x0d\\x0ab\\x09c\\x7f"},
        {"\xc2\x9b"
         "31m红",
         "\\u{009b}31m红"},
        {"\xc2\x80\xc2\x9f\xc2\xa0", "\\u{0080}\\u{009f}\xc2\xa0"},
        {"\x9b"
         "31m",
         "\\x9b31m"},
        {"a\xe4\xb8z\xff", "a\\xe4\\xb8z\\xff"},
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},
        {"exe.\xe2\x80\xaetxt", "exe.\\u{202e}txt"},
        {"\xe2\x80\x8f\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\xa8", "\\u{200f}\\u{2066}x\\u{2069}\\u{2028}"},
        {"😀 é ﻿", "😀 é ﻿"},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::printable_text(c.raw), c.shown) << c.raw;

    EXPECT_EQ(qv::printable_text(std::string(400, 'a')), std::string(400, 'a'));
    EXPECT_EQ(qv::printable_text(std::string(401, 'a')), std::string(400, 'a') + std::string(qv::cut_mark));
    std::string wide;
    for (int i = 0; i < 10; ++i) wide += "文";
    EXPECT_EQ(qv::printable_text(wide + "\x1b", 10), wide + std::string(qv::cut_mark));
    EXPECT_EQ(qv::printable_text(wide, 9), wide.substr(0, 27) + std::string(qv::cut_mark));
}

}  // namespace
