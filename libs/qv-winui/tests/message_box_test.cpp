#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "qv/core/utf.hpp"
#include "qv/winui/warn_box.hpp"

namespace {

// Finds the box by its caption from another thread, notes its text and
// whether it shows `icon`, and presses `button` (OK unless told).
class BoxReader {
public:
    BoxReader(const wchar_t* caption, const wchar_t* icon, int button = IDOK)
        : button_(button), thread_([this, caption, icon] { run(caption, icon); }) {}
    ~BoxReader() { finish(); }
    void finish() {
        if (thread_.joinable()) thread_.join();
    }
    bool found = false;
    bool has_icon = false;
    std::wstring text;

private:
    void run(const wchar_t* caption, const wchar_t* icon) {
        const HICON expected_icon = LoadIconW(nullptr, icon);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < give_up) {
            if (const HWND box = FindWindowW(nullptr, caption)) {
                found = true;
                for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
                    wchar_t class_name[32] = {};
                    GetClassNameW(child, class_name, 32);
                    if (std::wstring_view(class_name) != L"Static") continue;
                    const auto shown_icon = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
                    if (shown_icon != nullptr && shown_icon == expected_icon) has_icon = true;
                    std::wstring line(4096, L'\0');
                    line.resize(static_cast<std::size_t>(GetWindowTextW(child, line.data(), 4096)));
                    if (!line.empty()) text = line;
                }
                PostMessageW(box, WM_COMMAND, static_cast<WPARAM>(button_), 0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    int button_;
    std::thread thread_;
};

TEST(MessageBox, WarningAndInformationBoxesShowTheirTextAndIconUntilClosed) {
    struct Case {
        std::function<void(std::string_view, std::string_view)> show;
        const wchar_t* icon;
    };
    const Case cases[] = {{qv::winui::warn_box, IDI_WARNING}, {qv::winui::info_box, IDI_INFORMATION}};
    for (const Case& c : cases) {
        BoxReader reader(L"第一次连到这台被控端", c.icon);
        c.show("第一次连到这台被控端", "它的身份指纹是：\n0123abcd 😀");
        reader.finish();
        EXPECT_TRUE(reader.found);
        EXPECT_TRUE(reader.has_icon);
        EXPECT_EQ(reader.text, L"它的身份指纹是：\n0123abcd 😀");
    }
}

// The changed-identity question: OK goes on, Cancel does not.
TEST(MessageBox, ConfirmBoxSaysWhichButtonWasPressed) {
    for (const int button : {IDOK, IDCANCEL}) {
        BoxReader reader(L"被控端的身份指纹变了", IDI_WARNING, button);
        const bool confirmed = qv::winui::confirm_box("被控端的身份指纹变了", "以前记下的指纹是：\nAAAA");
        reader.finish();
        EXPECT_TRUE(reader.found);
        EXPECT_TRUE(reader.has_icon);
        EXPECT_EQ(reader.text, L"以前记下的指纹是：\nAAAA");
        EXPECT_EQ(confirmed, button == IDOK);
    }
}

}  // namespace
