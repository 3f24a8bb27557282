// Reading text in a Windows code page. The settings tests run in whatever
// ANSI code page the test machine (or Wine prefix) has; GBK itself is checked
// here with code page 936 named outright.
#include <gtest/gtest.h>

#include <windows.h>

#include "qv/winui/ansi_text.hpp"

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

}  // namespace
