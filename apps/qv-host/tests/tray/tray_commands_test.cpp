// The tray's commands on the code and the password, with a recording desk,
// and the connection log they write to.
#include <gtest/gtest.h>

#include <thread>

#include "base/shared_state.hpp"
#include "qv/auth/cred.hpp"
#include "qv/proto/code.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/temp_folder.hpp"
#include "tray/connection_log.hpp"
#include "tray/password_record.hpp"
#include "tray/tray_commands.hpp"

namespace qv::host {
namespace {

// Runs the tray's commands against callbacks that record what the user would see, then checks
// those records, the files written and the state the whole process shares. The fixture's context
// points the commands at a temporary folder, and the recorder hands them a new TrayDesk for each
// call. The shown password and the code-changed flag outlive a single test, so both are cleared
// before each one. The menu and log tests at the end need no fixture and call their functions
// directly.
struct Desk {
    std::vector<std::pair<std::string, std::string>> notices;
    std::vector<std::string> clipboard;
    int refreshes = 0;
    bool clipboard_ok = true;
    bool connected = false;
    std::optional<std::string> answer;

    // The callbacks hold a pointer to this recorder, so it must outlive the TrayDesk it returns. A
    // test changes the fields between commands to change what the next command meets.
    TrayDesk desk() {
        return TrayDesk{[this](std::string_view t, std::string_view b) { notices.emplace_back(t, b); },
                        [this](std::string_view text) {
                            // A refused copy is not recorded, so the clipboard list holds only
                            // texts that were really accepted.
                            if (clipboard_ok) clipboard.emplace_back(text);
                            return clipboard_ok;
                        },
                        [this] { ++refreshes; },
                        [this](std::string_view, std::string_view, bool password) {
                            // The commands tested here ask for nothing but a password, so the
                            // prompt must be opened as a password prompt.
                            EXPECT_TRUE(password);
                            return answer;
                        },
                        [this] { return connected; }};
    }
};

class TrayCommandsTest : public ::testing::Test {
protected:
    // Declared before the context, whose paths are built from it; it is also destroyed after it.
    qv::testing::TempFolder folder;
    TrayContext context{TrayStart{std::make_shared<CodeState>("abcdefghjk"), folder.path / "auth.json",
                                  "0011223344556677-8899aabbccddeeff-0011223344556677-8899aabbccddeeff",
                                  folder.path / "code.txt", std::make_shared<SendQueue>()},
                        folder.path / "log" / "connections.log"};
    Desk desk;

    void SetUp() override {
        clear_shown_password();
        // Taking the flag also lowers it, so a change made by an earlier test in this process is
        // not counted here.
        host_flags().take_code_changed();
    }
    // The outer result is unwrapped first, so an empty return means that no credential is stored,
    // not that loading failed.
    std::optional<auth::Credential> stored() { return auth::load_credential(context.start.credential_path).value(); }
};

TEST_F(TrayCommandsTest, CopyCodeAndFingerprint) {
    copy_code(&context, desk.desk());
    EXPECT_EQ(desk.clipboard.back(), "abcd-efg-hjk");
    EXPECT_EQ(desk.notices.back(), std::make_pair(std::string("连接码已复制"), std::string("abcd-efg-hjk")));
    desk.clipboard_ok = false;
    copy_fingerprint(&context, desk.desk());
    EXPECT_EQ(desk.notices.back().first, "复制失败");
    // When the copy fails, the notice carries the fingerprint itself, so the user can still read
    // it off.
    EXPECT_EQ(desk.notices.back().second, "剪贴板被占用，指纹是：" + context.start.fingerprint);
}

TEST_F(TrayCommandsTest, ChangeCodeWritesTheFileAndRaisesTheFlag) {
    change_code(&context, desk.desk());
    const std::string code = context.start.code_state->get();
    EXPECT_NE(code, "abcdefghjk");
    // The file holds the bare code and a line end; the dashes appear only in the text shown to the
    // user.
    EXPECT_EQ(read_file(context.start.code_path).value(), code + "\r\n");
    EXPECT_TRUE(host_flags().take_code_changed());
    EXPECT_FALSE(host_flags().take_code_changed()) << "one change is seen once";
    EXPECT_EQ(desk.refreshes, 1);
    EXPECT_EQ(desk.notices.back().first, "连接码已更换");
    EXPECT_EQ(desk.notices.back().second, "新连接码：" + proto::code_to_string(code) + "\n（正在重建连接信道）");
}

TEST_F(TrayCommandsTest, ChangeCodeThatCannotBeWrittenKeepsTheOldCode) {
    fs::create_directories(context.start.code_path / "x");  // a folder where the file goes
    change_code(&context, desk.desk());
    // A failed write must leave the code in memory and the flag untouched, or the running host and
    // its file would disagree about the code.
    EXPECT_EQ(context.start.code_state->get(), "abcdefghjk");
    EXPECT_FALSE(host_flags().take_code_changed());
    EXPECT_EQ(desk.notices.back().first, "更换失败");
    EXPECT_TRUE(desk.notices.back().second.starts_with("写入连接码文件失败：")) << desk.notices.back().second;
}

TEST_F(TrayCommandsTest, GeneratedPasswordGoesToClipboardOnlyWithoutAController) {
    generate_new_password(&context, desk.desk());
    // The password is new on each call, so the test learns it from the shown password and compares
    // everything else with that.
    const auto password = shown_password();
    ASSERT_TRUE(password);
    ASSERT_TRUE(stored());
    EXPECT_EQ(desk.clipboard, std::vector<std::string>{*password});
    EXPECT_EQ(desk.notices.back().first, "已生成新密码（已复制）");
    EXPECT_EQ(desk.notices.back().second, *password + "\n已复制，主窗口「访问密码」里也能看到");

    desk.connected = true;
    // Emptied so that the check below speaks of the second call alone.
    desk.clipboard.clear();
    generate_new_password(&context, desk.desk());
    const auto second = shown_password();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *password);
    EXPECT_TRUE(desk.clipboard.empty()) << "the clipboard is sent to the controller";
    EXPECT_EQ(desk.notices.back().second.find(*second), std::string::npos) << "the screen is shared too";
    // Both calls refresh the window, with a controller connected or without.
    EXPECT_EQ(desk.refreshes, 2);
}

TEST_F(TrayCommandsTest, SetPasswordFromTheTray) {
    // Only white space: the same as generating one.
    desk.answer = "  \t ";
    set_password_from_tray(&context, desk.desk());
    ASSERT_TRUE(shown_password());
    // Kept for comparison: the refused password must leave it equal, the accepted one must change
    // it.
    const auto generated = stored();

    // Refused by the policy: the stored credential stays.
    desk.answer = "aaaaaa";
    set_password_from_tray(&context, desk.desk());
    EXPECT_EQ(desk.notices.back().first, "设置失败");
    EXPECT_EQ(stored(), generated);

    // A typed password replaces the stored one, and the generated one is no longer offered.
    desk.answer = " k3m9x2 ";
    set_password_from_tray(&context, desk.desk());
    EXPECT_EQ(desk.notices.back(),
              std::make_pair(std::string("访问密码已更新"), std::string("下次控制端连接时就需要输入这个密码。")));
    EXPECT_NE(stored(), generated);
    // Otherwise copying would still offer the generated password, which no longer opens the host.
    EXPECT_FALSE(shown_password());

    // Cancelled: nothing happens.
    const auto notices = desk.notices.size();
    // No answer means cancelled, unlike the blank answer above, which generates a password.
    desk.answer.reset();
    set_password_from_tray(&context, desk.desk());
    EXPECT_EQ(desk.notices.size(), notices);
}

TEST_F(TrayCommandsTest, CopyPasswordOnlyOfferstheOneThisRunMade) {
    // The file alone is not enough for copying: the plain text is offered only once it is set as
    // the shown password.
    ASSERT_TRUE(auth::save_credential(context.start.credential_path, *auth::derive_credential("k3m9x2")));
    copy_password(desk.desk());
    EXPECT_EQ(desk.notices.back().first, "看不到密码明文");
    EXPECT_TRUE(desk.clipboard.empty());
    set_shown_password("q7w2e9");
    copy_password(desk.desk());
    EXPECT_EQ(desk.clipboard.back(), "q7w2e9");
    EXPECT_EQ(desk.notices.back().second, "q7w2e9\n连同连接码一起发给对方");

    // With a controller connected the clipboard and the screen are both shared with it.
    desk.connected = true;
    desk.clipboard.clear();
    copy_password(desk.desk());
    EXPECT_TRUE(desk.clipboard.empty());
    EXPECT_EQ(desk.notices.back().second.find("q7w2e9"), std::string::npos);
}

TEST(TrayMenu, ItemsBySituation) {
    // Only the second argument is true here, and the entry for starting with the system is ticked.
    const auto items = tray_menu_items(false, true, false);
    const auto separators = std::count_if(items.begin(), items.end(), [](const auto& i) { return i.separator(); });
    EXPECT_EQ(items.size() - separators, 12u);
    EXPECT_EQ(separators, 3);
    EXPECT_EQ(items[5].text, "开机自动启动");
    EXPECT_TRUE(items[5].checked);
    EXPECT_EQ(items.back().id, cmd_exit);
    const auto elevated = tray_menu_items(true, false, true);
    // 14 entries instead of 15: the one for restarting elevated is gone.
    EXPECT_EQ(elevated.size(), items.size() - 1);
    EXPECT_TRUE(
        std::none_of(elevated.begin(), elevated.end(), [](const auto& i) { return i.id == cmd_restart_elevated; }));
}

TEST(ConnectionLog, LinesAndTheLastTwelve) {
    qv::testing::TempFolder folder;
    const fs::path file = folder.path / "log" / "connections.log";
    // The log folder does not exist yet, so appending has to create it.
    append_connection_log_to(file, "2026-12-14 20:00:00", "启动  连接码 abcd-efg-hjk");
    EXPECT_EQ(read_file(file).value(), "2026-12-14 20:00:00  启动  连接码 abcd-efg-hjk\n");

    std::string thirty;
    for (int i = 1; i <= 30; ++i) thirty += "line " + std::to_string(i) + "\r\n";
    std::string expected;
    // Of 30 lines the last twelve are 19 to 30. They come back joined by a bare line feed, with
    // the carriage returns and the final line end dropped.
    for (int i = 19; i <= 30; ++i) expected += (i > 19 ? "\n" : "") + std::string("line ") + std::to_string(i);
    EXPECT_EQ(last_log_lines(thirty, 12), expected);
    EXPECT_EQ(last_log_lines("a\nb", 12), "a\nb");
    EXPECT_EQ(last_log_lines("", 12), "");

    EXPECT_EQ(connection_log_box_text(folder.path / "none.log"),
              "还没有记录（文件：" + path_text(folder.path / "none.log") + "）");
    // The log's place is worked out from the credential file's folder.
    EXPECT_EQ(connection_log_path_for(folder.path / "auth.json"), folder.path / "log" / "connections.log");
}

TEST(ConnectionLog, LinesOfManyThreadsNeverMix) {
    qv::testing::TempFolder folder;
    const fs::path file = folder.path / "connections.log";
    const std::string text(300, 'x');
    std::vector<std::thread> threads;
    // One digit is enough for the threads 0 to 5, which keeps the time stamp at 19 characters.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i)
                append_connection_log_to(file, "2026-12-14 20:00:0" + std::to_string(t), text);
        });
    }
    for (auto& thread : threads) thread.join();
    const std::string all = read_file(file).value();
    std::size_t lines = 0;
    for (std::size_t start = 0; start < all.size();) {
        const auto end = all.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string_view line(all.data() + start, end - start);
        // 19 for the time, 2 for the spaces and 300 for the text: a line cut or mixed by another
        // thread would miss this length.
        ASSERT_EQ(line.size(), 19 + 2 + 300) << line;
        ASSERT_TRUE(line.ends_with(text));
        start = end + 1;
        ++lines;
    }
    // 6 threads with 100 lines each; a lost line would show here even when the remaining ones are
    // whole.
    EXPECT_EQ(lines, 600u);
}

}  // namespace
}  // namespace qv::host
