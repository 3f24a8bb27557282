// The main window's and the tray's texts.
#include <gtest/gtest.h>

#include "qv/auth/cred.hpp"
#include "qv/net/identity.hpp"
#include "qv/testing/temp_folder.hpp"
#include "tray/status_text.hpp"

namespace qv::host {
namespace {

// Pins the texts that the status functions build from plain values: durations, the password line,
// the connection line, the code, the fingerprint card and the fixed-size UTF-16 fields. Inputs are
// passed in directly and most results are compared whole, so a changed word or punctuation mark
// fails here. Only the password line reads the disk: the state of the credential file picks its
// sentence.
TEST(StatusText, Durations) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 秒"},           {59, "59 秒"},         {60, "1 分 0 秒"},       {3599, "59 分 59 秒"},
        {3600, "1 小时 0 分"}, {3725, "1 小时 2 分"}, {90061, "25 小时 1 分"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(format_duration(seconds), text) << seconds;
}

TEST(StatusText, PasswordLine) {
    qv::testing::TempFolder folder;
    const fs::path file = folder.path / "auth.json";
    EXPECT_EQ(password_status_text("k3m9x2", file, false), "访问密码：k3m9x2（重启后不再显示，请先记下）");
    const std::string masked = password_status_text("k3m9x2", file, true);
    EXPECT_EQ(masked.find("k3m9x2"), std::string::npos) << "the controller sees this screen";
    EXPECT_EQ(password_status_text(std::nullopt, std::nullopt, false), "访问密码：(未知)");
    EXPECT_EQ(password_status_text(std::nullopt, file, false), "访问密码：未设置（将拒绝所有连接，请在托盘里生成）");
    // The same path is used in turn while absent, unreadable and valid, so the order of these
    // steps matters.
    ASSERT_TRUE(write_file_replacing(file, "garbage"));
    EXPECT_TRUE(password_status_text(std::nullopt, file, false)
                    .starts_with("访问密码：文件异常，所有连接都会被拒绝：凭据文件"));
    ASSERT_TRUE(auth::save_credential(file, *auth::derive_credential("k3m9x2")));
    EXPECT_EQ(password_status_text(std::nullopt, file, true), "访问密码：已设置（忘记可重新生成）");
}

TEST(StatusText, ConnectionLineAndCode) {
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(connection_status_text(std::nullopt, now), "当前连接：无（等待控制端用连接码接入）");
    EXPECT_EQ(connection_status_text(ControllerRecord{"10.0.0.7:5000", now - std::chrono::seconds(61)}, now),
              "当前连接：10.0.0.7:5000　已连接 1 分 1 秒");
    // A start that lies 5 seconds ahead of now gives 0 seconds, not a negative or wrapped count.
    EXPECT_EQ(connection_status_text(ControllerRecord{"[::1]:9", now + std::chrono::seconds(5)}, now),
              "当前连接：[::1]:9　已连接 0 秒");
    const CodeState code("abcdefghjk");
    EXPECT_EQ(current_code_text(&code), "abcd-efg-hjk");
    EXPECT_EQ(current_code_text(nullptr), "(未知)");
}

// The card shows the fingerprint as the viewer's first-connection box
// prints it, on two lines: taken back together it is the very same text.
TEST(StatusText, FingerprintOnTheCardIsTheBoxsTextOnTwoLines) {
    net::Fingerprint fingerprint{};
    // The odd factor gives each byte its own value (5, 42, 79, ...), so swapped or repeated groups
    // would show.
    for (std::size_t i = 0; i < fingerprint.size(); ++i) fingerprint[i] = static_cast<std::uint8_t>(i * 37 + 5);
    const std::string box = net::fingerprint_text(fingerprint);
    const std::string card = fingerprint_card_text(box);
    EXPECT_EQ(card, box.substr(0, 34) + "\r\n" + box.substr(34));
    EXPECT_EQ(fingerprint_card_text("(未知)"), "(未知)");
}

TEST(StatusText, WideFieldsAreCutNeverOverflown) {
    // The length is given to the string because the terminating zero is part of the result.
    EXPECT_EQ(copy_to_wide_field("abc", 128), std::u16string(u"abc\0", 4));
    EXPECT_EQ(copy_to_wide_field("abcdef", 4), std::u16string(u"abc\0", 4));
    // A character outside the BMP is not cut in half.
    EXPECT_EQ(copy_to_wide_field("ab😀", 4), std::u16string(u"ab\0", 3));
    // The emoji takes two UTF-16 units: 2 + 2 + 1 for the terminator fills the 5 exactly.
    EXPECT_EQ(copy_to_wide_field("ab😀", 5), std::u16string(u"ab😀\0", 5));
    EXPECT_TRUE(copy_to_wide_field("x", 0).empty());
}

}  // namespace
}  // namespace qv::host
