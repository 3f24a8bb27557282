#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "qv/core/utf.hpp"
#include "qv/winui/build_check.hpp"

namespace {

const wchar_t* const box_caption = L"Quillvane 2 — 系统版本过低";

// Waits for the warning box from another thread, reads its text and presses OK.
class BoxCloser {
public:
    BoxCloser() : thread_([this] { run(); }) {}
    ~BoxCloser() {
        stop_ = true;
        thread_.join();
    }
    bool found() const { return found_; }
    const std::string& text() const { return text_; }

private:
    void run() {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop_ && std::chrono::steady_clock::now() < give_up) {
            if (const HWND box = FindWindowW(nullptr, box_caption)) {
                // The message text is the box's static control.
                EnumChildWindows(
                    box,
                    [](HWND child, LPARAM self) -> BOOL {
                        wchar_t class_name[32] = {};
                        GetClassNameW(child, class_name, 32);
                        if (std::wstring(class_name) != L"Static") return TRUE;
                        std::wstring text(4096, L'\0');
                        text.resize(static_cast<std::size_t>(GetWindowTextW(child, text.data(), 4096)));
                        if (text.empty()) return TRUE;
                        reinterpret_cast<BoxCloser*>(self)->text_ = qv::wide_to_utf8(text);
                        return FALSE;
                    },
                    reinterpret_cast<LPARAM>(this));
                found_ = true;
                PostMessageW(box, WM_COMMAND, IDOK, 0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<bool> found_{false};
    std::string text_;
    std::thread thread_;
};

TEST(BuildCheck, ThisSystemIsWindows10AndPassesWithoutABox) {
    const std::uint32_t build = qv::winui::os_build_number();
    EXPECT_GE(build, qv::winui::minimum_os_build);
    EXPECT_TRUE(qv::winui::check_os_supported());
    EXPECT_TRUE(qv::winui::check_os_supported(17134));
    EXPECT_EQ(FindWindowW(nullptr, box_caption), nullptr);
}

TEST(BuildCheck, OlderOrUnreadableBuildShowsTheWarningBoxAndFails) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {17133, "检测到当前系统较旧（build 17133），无法运行。"},
        {0, "无法识别当前系统版本，无法运行。"},
    };
    for (const auto& [build, reason] : cases) {
        std::string shown;
        bool found = false;
        bool passed = true;
        {
            BoxCloser closer;
            passed = qv::winui::check_os_supported(build);  // returns once the box is closed
            found = closer.found();
            shown = closer.text();
        }
        EXPECT_FALSE(passed) << build;
        ASSERT_TRUE(found) << build;
        EXPECT_NE(shown.find(reason), std::string::npos) << shown;
        EXPECT_NE(shown.find("下载地址："), std::string::npos) << shown;
    }
}

}  // namespace
