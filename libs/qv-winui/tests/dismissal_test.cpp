// Another thread takes the prompt and the message boxes down: each ends at
// once as cancelled, whatever was typed, and leaves no window behind.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "qv/winui/dismissal.hpp"
#include "qv/winui/prompt.hpp"
#include "qv/winui/warn_box.hpp"

namespace {

using qv::winui::Dismissal;

constexpr const wchar_t* caption = L"取下测试";
constexpr std::string_view caption_utf8 = "取下测试";

// The visible window titled `caption` that `thread` shows, if any.
HWND shown_by(DWORD thread) {
    HWND found = nullptr;
    EnumThreadWindows(
        thread,
        [](HWND window, LPARAM result) -> BOOL {
            wchar_t title[32] = {};
            GetWindowTextW(window, title, 32);
            if (std::wstring_view(title) != caption || !IsWindowVisible(window)) return TRUE;
            *reinterpret_cast<HWND*>(result) = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// The window's user, on a thread of its own: once the window is up it types
// into its field (when there is one) and then dismisses it. Without a window
// within 30 s it gives up and dismisses anyway; a window still up 10 s after
// the dismissal it answers with OK itself.
class Taker {
public:
    explicit Taker(Dismissal& dismissal)
        : dismissal_(dismissal), shower_(GetCurrentThreadId()), thread_([this] { run(); }) {}
    ~Taker() { finish(); }
    void finish() {
        if (thread_.joinable()) thread_.join();
    }
    HWND window() const { return window_; }
    bool answered_by_hand() const { return answered_by_hand_; }

private:
    void run() {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (window_ == nullptr && std::chrono::steady_clock::now() < give_up) {
            window_ = shown_by(shower_);
            if (window_ == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (const HWND input = GetDlgItem(window_, 100)) {
            SendMessageW(input, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"tulp47"));
        }
        dismissal_.dismiss();
        const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (IsWindow(window_) && std::chrono::steady_clock::now() < patience) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (IsWindow(window_)) {
            answered_by_hand_ = true;
            PostMessageW(window_, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        }
    }

    Dismissal& dismissal_;
    DWORD shower_;
    HWND window_ = nullptr;
    std::atomic<bool> answered_by_hand_{false};
    std::thread thread_;
};

struct Case {
    const char* name;
    // Shows the window; true when it came back with an answer.
    std::function<bool(Dismissal&)> show;
};

const Case cases[] = {
    {"password prompt",
     [](Dismissal& d) { return qv::winui::dismissible_prompt_text(caption_utf8, "请输入：", true, d).has_value(); }},
    {"information box",
     [](Dismissal& d) {
         qv::winui::dismissible_info_box(caption_utf8, "第一次连到这台被控端。", d);
         return false;
     }},
    {"question box",
     [](Dismissal& d) { return qv::winui::dismissible_confirm_box(caption_utf8, "以前记下的指纹是：", d); }},
};

TEST(Dismissal, TakesTheOpenWindowDown) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dismissal dismissal;
        Taker taker(dismissal);
        EXPECT_FALSE(c.show(dismissal));
        taker.finish();
        ASSERT_NE(taker.window(), nullptr) << "the window never showed";
        EXPECT_FALSE(taker.answered_by_hand()) << "it stayed up until the user answered it";
        EXPECT_FALSE(IsWindow(taker.window()));
    }
}

// Dismissed before it shows: it does not stay up for the user.
TEST(Dismissal, AWindowShownAfterwardsGoesAtOnce) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dismissal dismissal;
        dismissal.dismiss();
        // Should it stay, the user closes it after 10 s.
        std::atomic<bool> returned{false};
        std::atomic<bool> closed_by_hand{false};
        const DWORD shower = GetCurrentThreadId();
        std::thread user([&] {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!returned && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (returned) return;
            if (const HWND window = shown_by(shower)) {
                closed_by_hand = true;
                PostMessageW(window, WM_CLOSE, 0, 0);
            }
        });
        EXPECT_FALSE(c.show(dismissal));
        returned = true;
        user.join();
        EXPECT_FALSE(closed_by_hand) << "it stayed up until the user closed it";
        EXPECT_EQ(shown_by(shower), nullptr);
    }
}

}  // namespace
