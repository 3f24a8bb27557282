#include <gtest/gtest.h>

#include <set>

#include "qv/proto/code.hpp"

namespace {

using qv::proto::CodeError;
using qv::proto::normalize_code;

TEST(ConnectionCode, SeparatorsAndWhiteSpaceAreDropped) {
    for (const char* input :
         {"abcd-efg-hjk", "abcd efg hjk", " abcdefghjk\n", "ab-cd\u3000efghjk", "abcdefghjk", "--a-b-c-d-e-f-g-h-j-k--",
          "\tab\rcd\x0b\x0c"
          "ef\u0085gh\u00a0j\u2028k\u2029",
          "ab\u1680cd\u2000ef\u200agh\u202fj\u205fk"}) {
        auto code = normalize_code(input);
        ASSERT_TRUE(code) << input << ": " << code.error().display();
        EXPECT_EQ(*code, "abcdefghjk") << input;
    }
}

// An input method's full-width digits, letters and hyphen (its default in
// Chinese and Japanese) are the same keys: the same code. A character that
// is still not in the alphabet is named as it was typed.
TEST(ConnectionCode, FullWidthFormsReadAsTheSameCode) {
    for (const char* input : {"ａｂｃｄ－ｅｆｇ－ｈｊｋ", "ａｂｃｄ\u3000ｅｆｇ\u3000ｈｊｋ", "abcd－efg－hjk", "ａbcd-ｅfg-hjｋ"}) {
        auto code = normalize_code(input);
        ASSERT_TRUE(code) << input << ": " << code.error().display();
        EXPECT_EQ(*code, "abcdefghjk") << input;
    }
    EXPECT_EQ(normalize_code("２３４５－６７８－９ＡＢ").value_or(""), "23456789AB") << "case is kept";
    EXPECT_EQ(normalize_code("ＡＢＣＤＥＦＧＨＩＫ").error(), CodeError::bad_char(U'Ｉ'));
    EXPECT_EQ(normalize_code("１２３４５６７８９０").error(), CodeError::bad_char(U'１'));
    EXPECT_EQ(normalize_code("ａｂｃｄ－ｅｆｇ－ｈｊ").error(), CodeError::wrong_length(9));
    // Only U+FF01 to U+FF5E: the full-width brackets and the half-width forms beyond are other characters.
    EXPECT_EQ(normalize_code("abcdefghj\uFF5F").error(), CodeError::bad_char(0xFF5F));
    EXPECT_EQ(normalize_code("abcdefghj\uFF00").error(), CodeError::bad_char(0xFF00));
}

TEST(ConnectionCode, CaseIsKeptAndMatters) {
    EXPECT_EQ(normalize_code("ABCDEFGHJK").value(), "ABCDEFGHJK");
    EXPECT_EQ(normalize_code("ABCDEFGHIK").error(), CodeError::bad_char(U'I'));
    EXPECT_EQ(normalize_code("abcdefghjl").error(), CodeError::bad_char(U'l'));
}

TEST(ConnectionCode, EveryAlphabetCharacterIsAcceptedInEveryPosition) {
    for (char c : qv::proto::code_alphabet) {
        for (std::size_t at = 0; at < 10; ++at) {
            std::string input = "23456789ab";
            input[at] = c;
            EXPECT_EQ(normalize_code(input).value_or(""), input);
        }
    }
}

TEST(ConnectionCode, EveryOtherAsciiCharacterIsRefusedByName) {
    for (int c = 0; c < 0x80; ++c) {
        const char ch = static_cast<char>(c);
        if (qv::proto::code_alphabet.find(ch) != std::string_view::npos || ch == '-') continue;
        if ((c >= 9 && c <= 13) || c == ' ') continue;
        std::string input = "23456789a";
        input.insert(input.begin() + 4, ch);
        auto result = normalize_code(input);
        ASSERT_FALSE(result) << c;
        EXPECT_EQ(result.error(), CodeError::bad_char(static_cast<char32_t>(c))) << c;
    }
}

TEST(ConnectionCode, LengthIsCheckedInCharactersBeforeTheAlphabet) {
    struct Case {
        const char* input;
        std::size_t length;
    };
    for (auto [input, length] :
         {Case{"", 0}, Case{"  -- ", 0}, Case{"23456789a", 9}, Case{"23456789abcd", 12}, Case{"0101010101!!", 12},
          Case{"ééééééééé", 9}, Case{"abcd-efg-hj", 9}, Case{"abcd-efg-hjkm", 11},
          // What the user sees: a byte-order mark, zero-width characters and a soft hyphen take no room.
          Case{"\ufeffabcdefghj\u200b", 9}, Case{"\ufeffabcd\u200befg\u200c\u200dhjk\u2060m\u00ad", 11}}) {
        auto result = normalize_code(input);
        ASSERT_FALSE(result) << input;
        EXPECT_EQ(result.error(), CodeError::wrong_length(length)) << input;
    }
}

TEST(ConnectionCode, FirstBadCharacterIsReported) {
    struct Case {
        const char* input;
        char32_t bad;
    };
    for (auto [input, bad] : {Case{"2345678901", U'0'}, Case{"abcdefghjé", U'é'}, Case{"abc中efghjk", U'中'},
                              Case{"abcd\u200befghjk", 0x200B}, Case{"\ufeffabcdefghjk", 0xFEFF},
                              Case{"ABCDEFGHJ\xF0\x9F\x98\x80", 0x1F600}}) {
        auto result = normalize_code(input);
        ASSERT_FALSE(result) << input;
        EXPECT_EQ(result.error(), CodeError::bad_char(bad)) << input;
    }
}

TEST(ConnectionCode, ErrorTexts) {
    struct Case {
        CodeError error;
        const char* text;
    };
    for (const auto& [error, text] : {
             Case{CodeError::wrong_length(0), "连接码长度应为 10 位，实际 0 位"},
             Case{CodeError::wrong_length(12), "连接码长度应为 10 位，实际 12 位"},
             Case{CodeError::bad_char(U'0'), "连接码含有不支持的字符：'0'"},
             Case{CodeError::bad_char(U'é'), "连接码含有不支持的字符：'é'"},
             Case{CodeError::bad_char(U'\''), "连接码含有不支持的字符：'\\''"},
             Case{CodeError::bad_char(U'\\'), "连接码含有不支持的字符：'\\\\'"},
             Case{CodeError::bad_char(U'"'), "连接码含有不支持的字符：'\"'"},
             Case{CodeError::bad_char(U'\0'), "连接码含有不支持的字符：'\\0'"},
             Case{CodeError::bad_char(U'\t'), "连接码含有不支持的字符：'\\t'"},
             Case{CodeError::bad_char(0x1B), "连接码含有不支持的字符：'\\u{1b}'"},
             Case{CodeError::bad_char(0x7F), "连接码含有不支持的字符：'\\u{7f}'"},
             Case{CodeError::bad_char(0x200B), "连接码含有不支持的字符：'\\u{200b}'"},
             Case{CodeError::bad_char(0x0301), "连接码含有不支持的字符：'\\u{301}'"},
             Case{CodeError::bad_char(0xE000), "连接码含有不支持的字符：'\\u{e000}'"},
             Case{CodeError::bad_char(0xFEFF), "连接码含有不支持的字符：'\\u{feff}'"},
             Case{CodeError::bad_char(0x1F600), "连接码含有不支持的字符：'😀'"},
         }) {
        EXPECT_EQ(error.display(), text);
    }
}

TEST(ConnectionCode, DisplayFormSplitsFourThreeThree) {
    EXPECT_EQ(qv::proto::code_to_string("abcdefghjk"), "abcd-efg-hjk");
    EXPECT_EQ(qv::proto::code_to_string("abcdefghj"), "abcdefghj");
    EXPECT_EQ(qv::proto::code_to_string("中文中文中文中文中文"), "中文中文中文中文中文");
    // Ten bytes whose split points fall inside a character stay whole.
    EXPECT_EQ(qv::proto::code_to_string("abc中defg"), "abc中defg");
    EXPECT_EQ(qv::proto::code_to_string("abcdef中g"), "abcdef中g");
    std::string out = "码 ";
    qv::proto::display_code("23456789ab", out);
    EXPECT_EQ(out, "码 2345-678-9ab");
}

TEST(ConnectionCode, GeneratedCodesNormaliseToThemselvesAndUseTheWholeAlphabet) {
    std::set<char> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string code = qv::proto::new_connection_code();
        ASSERT_EQ(normalize_code(code).value_or(""), code);
        seen.insert(code.begin(), code.end());
    }
    EXPECT_EQ(seen.size(), qv::proto::code_alphabet.size());
}

}  // namespace
