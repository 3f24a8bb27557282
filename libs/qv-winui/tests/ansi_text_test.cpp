// Reading text in a Windows code page. The settings tests run in whatever
// ANSI code page the test machine (or Wine prefix) has; GBK itself is checked
// here with code page 936 named outright.
#include <gtest/gtest.h>

#include <windows.h>

#include "qv/winui/ansi_text.hpp"
#include "qv/winui/settings.hpp"

namespace {

TEST(AnsiText, GbkReadsInCodePage936) {
    const std::string gbk = "# \xc9\xe8\xd6\xc3\xa3\xa8\xca\xd6\xb8\xc4\xa3\xa9\r\nelevate=no\r\n";
    EXPECT_EQ(qv::winui::code_page_to_utf8(gbk, 936), "# 设置（手改）\r\nelevate=no\r\n");
    EXPECT_EQ(qv::winui::code_page_to_utf8("", 936), "");
    // A lead byte with nothing after it, and one followed by a byte GBK never uses there.
    EXPECT_EQ(qv::winui::code_page_to_utf8("elevate=\xc9", 936), std::nullopt);
    EXPECT_EQ(qv::winui::code_page_to_utf8("elevate=\xc9\x7f", 936), std::nullopt);
}

TEST(AnsiText, TheSystemsAnsiCodePageIsTheOneUsed) {
    const std::string bytes = "quality=\xc9\xe8\n";
    const UINT acp = GetACP();
    RecordProperty("ansi_code_page", static_cast<int>(acp));
    if (acp == CP_UTF8) {
        EXPECT_EQ(qv::winui::ansi_to_utf8(bytes), std::nullopt);
    } else {
        EXPECT_EQ(qv::winui::ansi_to_utf8(bytes), qv::winui::code_page_to_utf8(bytes, acp));
        EXPECT_TRUE(qv::winui::ansi_to_utf8(bytes).has_value()) << "code page " << acp;
    }
}

// A settings file saved as "Unicode" reads, byte for byte, in a single-byte
// code page too, as junk with NUL bytes: its mark is read first, so every key
// is kept there as in a CJK code page, which refuses the bytes.
TEST(AnsiText, AUtf16SettingsFileKeepsEveryKeyInEveryCodePage) {
    // "elevate=no", "fps=流畅", each line ended by "\r\n".
    constexpr char file[] =
        "\xFF\xFE"
        "e\0l\0e\0v\0a\0t\0e\0=\0n\0o\0\r\0\n\0f\0p\0s\0=\0AmEu\r\0\n\0";
    const std::string utf16(file, sizeof file - 1);
    const qv::winui::SettingsMap keys{{"elevate", "no"}, {"fps", "流畅"}};
    const std::pair<unsigned, qv::winui::CodePageReader> code_pages[] = {
        {1252, [](std::string_view bytes) { return qv::winui::code_page_to_utf8(bytes, 1252); }},
        {1251, [](std::string_view bytes) { return qv::winui::code_page_to_utf8(bytes, 1251); }},
        {936, [](std::string_view bytes) { return qv::winui::code_page_to_utf8(bytes, 936); }},
    };
    for (const auto& [code_page, reader] : code_pages) {
        const auto text = qv::winui::settings_text(utf16, reader);
        if (!text) {
            ADD_FAILURE() << code_page << ": " << text.error().display();
            continue;
        }
        EXPECT_EQ(qv::winui::parse_settings(*text), keys) << code_page;
    }
    EXPECT_TRUE(qv::winui::code_page_to_utf8(utf16, 1252).has_value()) << "the bytes read in 1252 without their mark";
}

}  // namespace
