// The connect dialog, the password prompt and the first-connection notice as
// a user meets them under Windows (Wine with Xvfb): keys and clicks arrive
// through SendInput while the windows run on a thread of their own, as on the
// blocking pool; pictures of them are saved beside the test program.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qv/core/utf.hpp"
#include "qv/testing/window_picture.hpp"
#include "qv/winui/clipboard.hpp"
#include "qv/winui/prompt.hpp"
#include "qv/winui/warn_box.hpp"
#include "ui/connect_dialog.hpp"
#include "ui/first_connection_notice.hpp"
#include "ui/password_prompt.hpp"

namespace qv::viewer {
namespace {

using namespace std::chrono_literals;

// Polls `pred` every 10 ms. The predicate is tested before the clock, so a condition that already
// holds returns true at once, whatever the limit. Predicates may assign to the caller's variables,
// and the last value stays there, as the window searches below rely on. A timeout only returns
// false, so the caller must assert on it.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 20s) {
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Within one process GetWindowTextW asks the window itself for its text, so it also reads the
// contents of an edit box. It needs the thread that owns the window to be handling messages. The
// returned length excludes the terminator, and the resize trims the buffer to it. A failed call
// gives 0 and so an empty string.
std::wstring text_of(HWND window) {
    std::wstring text(4096, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), 4096)));
    return text;
}

// The zeroed buffer makes a failed call come out as an empty name.
std::wstring class_of(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

// The visible top-level window of this class in this process, if any.
HWND shown_window(const wchar_t* window_class, const wchar_t* title = nullptr) {
    // A null title matches any title. A window that exists but is still hidden counts as absent,
    // so waiting on this function also covers the time between creation and showing.
    HWND found = FindWindowW(window_class, title);
    return found != nullptr && IsWindowVisible(found) ? found : nullptr;
}

// The window of `thread` that has the keyboard focus.
HWND focus_of(HWND window) {
    // GetFocus would report only on the calling thread, and the windows here belong to another
    // one. `cbSize` must be filled in or the call fails.
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info)) return nullptr;
    return info.hwndFocus;
}

// Ready for keys: the window is in front and the control has the focus.
bool focused(HWND window, HWND control) {
    // SendInput names no target: keys go to whatever has the focus in the foreground window. Sent
    // before both conditions hold, they would land elsewhere.
    return wait_until([&] { return GetForegroundWindow() == window && focus_of(window) == control; });
}

// The events of one call go in as an unbroken run. A failed ASSERT here leaves only this function,
// so the caller carries on and fails at its own next check.
void send(std::vector<INPUT> inputs) {
    ASSERT_EQ(SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)), inputs.size());
}

// Builds the event without sending it, so that `press` can put a whole chord into one call.
INPUT key(WORD vk, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return input;
}

// A key press, with the modifiers held around it.
void press(WORD vk, std::vector<WORD> modifiers = {}) {
    std::vector<INPUT> inputs;
    for (const WORD m : modifiers) inputs.push_back(key(m, false));
    inputs.push_back(key(vk, false));
    inputs.push_back(key(vk, true));
    // Modifiers are released in reverse order: Ctrl+V becomes Ctrl down, V down, V up, Ctrl up.
    // Without the releases a modifier would stay held for the input that follows.
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) inputs.push_back(key(*m, true));
    send(inputs);
}

// Typed as a keyboard with an input method would: one Unicode unit a key.
void type(std::wstring_view text) {
    // KEYEVENTF_UNICODE bypasses the keyboard layout: the character travels in `wScan` and `wVk`
    // stays 0. On Windows a wchar_t is one UTF-16 unit, so 😀 is a surrogate pair and gives four
    // events, a down and an up for each half.
    std::vector<INPUT> inputs;
    for (const wchar_t unit : text) {
        for (const bool up : {false, true}) {
            INPUT input{};
            input.type = INPUT_KEYBOARD;
            input.ki.wScan = unit;
            input.ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0);
            inputs.push_back(input);
        }
    }
    send(inputs);
}

// A left click in the middle of the control, with the mouse moved there first.
void click(HWND control) {
    // The rectangle is in screen coordinates, which is what the conversion below needs.
    RECT place{};
    GetWindowRect(control, &place);
    const int x = (place.left + place.right) / 2;
    const int y = (place.top + place.bottom) / 2;
    INPUT move{};
    move.type = INPUT_MOUSE;
    // Absolute mouse positions run from 0 to 65535 across the primary screen, hence the scaling by
    // size minus one: on a screen 1024 wide, x = 512 becomes 512 * 65535 / 1023 = 32799. The LL
    // constant keeps the product in 64 bits.
    move.mi.dx = static_cast<LONG>((x * 65535LL) / (GetSystemMetrics(SM_CXSCREEN) - 1));
    move.mi.dy = static_cast<LONG>((y * 65535LL) / (GetSystemMetrics(SM_CYSCREEN) - 1));
    move.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    INPUT down{};
    down.type = INPUT_MOUSE;
    down.mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    INPUT up{};
    up.type = INPUT_MOUSE;
    up.mi.dwFlags = MOUSEEVENTF_LEFTUP;
    // The button events carry no position and act where the pointer is, so the move goes first and
    // gets 50 ms to take effect.
    send({move});
    std::this_thread::sleep_for(50ms);
    send({down, up});
}

::testing::AssertionResult box_holds(HWND box, const std::wstring& text) {
    // SendInput returns once the events are queued, not once the dialog's thread has handled them,
    // so the text is polled. On failure it is read afresh for the message.
    if (wait_until([&] { return text_of(box) == text; }, 10s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the box holds \"" << wide_to_utf8(text_of(box)) << "\"";
}

// Built from the program's own path, so the working directory does not matter. Nothing is created
// here.
std::filesystem::path picture_path(const char* name) {
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return std::filesystem::path(std::wstring(buffer, n)).parent_path() / "viewer-ui-pictures" / name;
}

// The connect dialog as the user sees it: its window and controls.
struct ShownDialog {
    // The handles belong to the dialog's thread and go stale once the dialog closes. They stay
    // null if no window was found.
    HWND window = nullptr;
    HWND code = nullptr;
    HWND password = nullptr;
    HWND connect = nullptr;
    HWND cancel = nullptr;
};

// Shows the dialog on a thread of its own and hands it to `user` once it is
// in front with the focus in the code box; the dialog's answer afterwards.
std::optional<ConnectAnswer> use_dialog(std::string prefill, const std::function<void(const ShownDialog&)>& user) {
    // The dialog call returns only with its answer, so it needs its own thread while this one
    // plays the user. The future comes from std::async, so its destructor would wait for that
    // thread too: the dialog has to end on every path.
    auto answer = std::async(std::launch::async, [prefill] { return run_connect_dialog(prefill); });
    ShownDialog shown;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The predicate also stores the handle it finds.
    EXPECT_TRUE(wait_until([&] { return (shown.window = shown_window(L"QvConnectDlg")) != nullptr; }));
    if (shown.window != nullptr) {
        shown.code = GetDlgItem(shown.window, connect_code_id);
        shown.password = GetDlgItem(shown.window, connect_password_id);
        shown.connect = GetDlgItem(shown.window, connect_ok_id);
        shown.cancel = GetDlgItem(shown.window, connect_cancel_id);
        EXPECT_TRUE(focused(shown.window, shown.code)) << "the dialog opens with the focus in the code box";
        // A failed ASSERT inside `user` leaves only that callback, possibly with the dialog still
        // open. The wait below deals with that case.
        user(shown);
    }
    // If nothing answered the dialog within 20 s, WM_CLOSE is posted so that get() has something
    // to wait for, and the test is marked as failed.
    if (answer.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the dialog did not end";
        PostMessageW(shown.window, WM_CLOSE, 0, 0);
        return answer.get();
    }
    EXPECT_FALSE(IsWindow(shown.window)) << "the window is gone once answered";
    return answer.get();
}

// Every case is a fresh showing in the same process, so the class
// registration of the later ones fails and the existing class serves.
TEST(ConnectDialogUi, KeysAndButtonsAnswerAsTyped) {
    // `user` plays against the open dialog and `expected` is what the dialog must return, with
    // nullopt for any way of leaving without connecting. The last number of a ConnectAnswer counts
    // the characters in the code box: "123 456 789 0" gives 13, spaces included.
    struct Case {
        const char* what;
        std::string prefill;
        std::function<void(const ShownDialog&)> user;
        std::optional<ConnectAnswer> expected;
    };
    // Longer than the 255 characters the answer keeps. It is declared outside the table because
    // the paste case holds it by reference.
    const std::wstring long_paste(300, L'7');
    const Case cases[] = {
        {"code, Tab, password, Enter", "",
         [](const ShownDialog& d) {
             type(L"123 456 789 0");
             ASSERT_TRUE(box_holds(d.code, L"123 456 789 0"));
             press(VK_TAB);
             ASSERT_TRUE(focused(d.window, d.password));
             // Characters outside ASCII and a surrogate pair check that the password reaches the
             // answer as UTF-8 without loss.
             type(L"秘密 pw😀");
             ASSERT_TRUE(box_holds(d.password, L"秘密 pw😀"));
             press(VK_RETURN);
         },
         ConnectAnswer{"123 456 789 0", "秘密 pw😀", 13}},
        {"prefill of 12 kept whole, connect clicked", "1234567890ab",
         [](const ShownDialog& d) {
             // Twelve characters are more than the ten the label speaks of, and neither the box
             // nor the answer shortens them.
             EXPECT_EQ(text_of(d.code), L"1234567890ab");
             click(d.connect);
         },
         ConnectAnswer{"1234567890ab", "", 12}},
        {"Enter in the code box", "code-from-last-time", [](const ShownDialog&) { press(VK_RETURN); },
         ConnectAnswer{"code-from-last-time", "", 19}},
        {"password of spaces kept as typed", "42",
         [](const ShownDialog& d) {
             click(d.password);
             ASSERT_TRUE(focused(d.window, d.password));
             // Blanks count as a password here and are not trimmed, unlike in the password prompt
             // tested below.
             type(L"   ");
             ASSERT_TRUE(box_holds(d.password, L"   "));
             click(d.connect);
         },
         ConnectAnswer{"42", "   ", 2}},
        {"300 characters pasted, cut to 255 and counted whole", "",
         [&long_paste](const ShownDialog& d) {
             ASSERT_TRUE(winui::clipboard_set_text(wide_to_utf8(long_paste)));
             // The virtual key code of a letter is its capital in ASCII, so 'V' serves directly.
             press('V', {VK_CONTROL});
             // The box takes all 300 characters. The cut to 255 shows only in the answer, which
             // still reports 300.
             ASSERT_TRUE(box_holds(d.code, long_paste));
             press(VK_RETURN);
         },
         ConnectAnswer{std::string(255, '7'), "", 300}},
        {"Esc in the code box", "1234567890",
         [](const ShownDialog& d) {
             // End drops any selection and puts the caret behind the prefill, so the x is appended
             // and does not replace anything.
             press(VK_END);
             type(L"x");
             ASSERT_TRUE(box_holds(d.code, L"1234567890x"));
             press(VK_ESCAPE);
         },
         std::nullopt},
        {"Esc in the password box", "1234567890",
         [](const ShownDialog& d) {
             press(VK_TAB);
             ASSERT_TRUE(focused(d.window, d.password));
             type(L"pw");
             press(VK_ESCAPE);
         },
         std::nullopt},
        {"cancel clicked", "1234567890",
         [](const ShownDialog& d) {
             // No wait for the 9 to arrive: cancelling discards the contents of the box either
             // way.
             type(L"9");
             click(d.cancel);
         },
         std::nullopt},
        {"Tab to cancel, then Enter", "1234567890",
         [](const ShownDialog& d) {
             // The Tab order is code, password, connect, cancel, so three presses from the code
             // box reach cancel.
             press(VK_TAB);
             press(VK_TAB);
             press(VK_TAB);
             ASSERT_TRUE(focused(d.window, d.cancel));
             // With the focus on cancel, Enter presses that button and not the default one,
             // connect.
             press(VK_RETURN);
         },
         std::nullopt},
        {"Shift+Tab back from the password box, then Space on connect", "55",
         [](const ShownDialog& d) {
             press(VK_TAB);
             ASSERT_TRUE(focused(d.window, d.password));
             type(L"p");
             press(VK_TAB);
             ASSERT_TRUE(focused(d.window, d.connect));
             // Space presses the focused button, a different route from Enter in a text box.
             press(VK_SPACE);
         },
         ConnectAnswer{"55", "p", 2}},
        {"Alt+F4", "1234567890", [](const ShownDialog&) { press(VK_F4, {VK_MENU}); }, std::nullopt},
        {"title bar close", "1234567890",
         [](const ShownDialog& d) { PostMessageW(d.window, WM_SYSCOMMAND, SC_CLOSE, 0); }, std::nullopt},
    };
    // `use_dialog` returns after its dialog has ended, so the next search by class name does not
    // pick up the window of the case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(use_dialog(c.prefill, c.user), c.expected);
    }
}

TEST(ConnectDialogUi, TitleSizePlaceAndControls) {
    // `style` lists bits that must be present. Further bits on the control do not fail the test.
    struct Control {
        int id;
        const wchar_t* window_class;
        std::string text;
        RECT place;  // client coordinates
        LONG style;  // besides WS_CHILD | WS_VISIBLE
        bool client_edge;
    };
    // Fixed pixel places: both edit boxes are 396 x 26 (412 - 16 by 62 - 36), both buttons 74 x
    // 28, with 6 pixels between the buttons.
    const Control controls[] = {
        {connect_code_id, L"Edit", "prefill 码", {16, 36, 412, 62}, WS_TABSTOP | ES_AUTOHSCROLL, true},
        {connect_password_id, L"Edit", "", {16, 96, 412, 122}, WS_TABSTOP | ES_AUTOHSCROLL | ES_PASSWORD, true},
        {connect_ok_id, L"Button", "连接", {262, 176, 336, 204}, WS_TABSTOP | BS_DEFPUSHBUTTON, false},
        {connect_cancel_id, L"Button", "取消", {342, 176, 416, 204}, WS_TABSTOP, false},
    };
    const auto user = [&](const ShownDialog& d) {
        EXPECT_EQ(wide_to_utf8(text_of(d.window)), "Quillvane · 连接远程桌面");
        RECT outer{};
        // The outer rectangle includes the frame and title bar, so 430 x 250 is the whole window,
        // while the controls are placed within the smaller client area.
        GetWindowRect(d.window, &outer);
        // The expected origin is computed from the present screen size, so the test is not tied to
        // one resolution.
        const winui::WindowOrigin origin =
            connect_dialog_origin(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
        EXPECT_EQ(outer.left, origin.x);
        EXPECT_EQ(outer.top, origin.y);
        EXPECT_EQ(outer.right - outer.left, 430);
        EXPECT_EQ(outer.bottom - outer.top, 250);
        EXPECT_TRUE(GetWindowLongW(d.window, GWL_EXSTYLE) & WS_EX_DLGMODALFRAME);

        for (const Control& c : controls) {
            SCOPED_TRACE(c.id);
            const HWND control = GetDlgItem(d.window, c.id);
            // A missing control leaves the callback before the click on cancel. `use_dialog` then
            // posts WM_CLOSE after its wait.
            ASSERT_NE(control, nullptr);
            EXPECT_EQ(class_of(control), c.window_class);
            EXPECT_EQ(wide_to_utf8(text_of(control)), c.text);
            RECT place{};
            GetWindowRect(control, &place);
            // Converts from screen to client coordinates. A RECT is laid out as two POINTs, hence
            // the cast and the count of 2.
            MapWindowPoints(nullptr, d.window, reinterpret_cast<POINT*>(&place), 2);
            EXPECT_EQ(place.left, c.place.left);
            EXPECT_EQ(place.top, c.place.top);
            EXPECT_EQ(place.right, c.place.right);
            EXPECT_EQ(place.bottom, c.place.bottom);
            const LONG style = GetWindowLongW(control, GWL_STYLE);
            EXPECT_EQ(style & c.style, c.style);
            EXPECT_EQ((GetWindowLongW(control, GWL_EXSTYLE) & WS_EX_CLIENTEDGE) != 0, c.client_edge);
            // A stock object is a shared handle, so comparing handles is enough to tell that the
            // control uses this font.
            EXPECT_EQ(reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)),
                      GetStockObject(DEFAULT_GUI_FONT));
        }
        // Passing the previous child continues the search behind it, and a null result ends it.
        // The comparison therefore fixes the number and order of the labels as well as their
        // texts.
        std::vector<std::string> labels;
        for (HWND child = FindWindowExW(d.window, nullptr, L"Static", nullptr); child != nullptr;
             child = FindWindowExW(d.window, child, L"Static", nullptr)) {
            labels.push_back(wide_to_utf8(text_of(child)));
        }
        EXPECT_EQ(labels, (std::vector<std::string>{"连接码（被控端界面上显示的 10 位码）",
                                                    "访问密码（被控端未设置密码时留空）"}));
        click(d.cancel);
    };
    EXPECT_EQ(use_dialog("prefill 码", user), std::nullopt);
}

// WM_QUIT is meant for the whole thread, not for the dialog alone. The dialog must end on it and
// leave a WM_QUIT in the queue for the message loop of its caller.
TEST(ConnectDialogUi, QuitWhileShownEndsWithoutAnAnswerAndPassesTheQuitOn) {
    std::promise<DWORD> thread_id;
    auto dialog_thread = std::async(std::launch::async, [&] {
        thread_id.set_value(GetCurrentThreadId());
        const auto answer = run_connect_dialog("1234567890");
        MSG message{};
        // Message queues belong to threads, so this look has to happen on the dialog's own thread,
        // after the dialog has returned.
        const bool quit_kept = PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
        return std::pair{answer, quit_kept};
    });
    const DWORD thread = thread_id.get_future().get();
    HWND window = nullptr;
    // A thread message can be posted only to a thread that has a message queue. The visible window
    // shows that this one does.
    ASSERT_TRUE(wait_until([&] { return (window = shown_window(L"QvConnectDlg")) != nullptr; }));
    PostThreadMessageW(thread, WM_QUIT, 3, 0);
    const auto [answer, quit_kept] = dialog_thread.get();
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_TRUE(quit_kept);
    EXPECT_FALSE(IsWindow(window));
}

// The prompt on a thread of its own, as the session runs it on the blocking
// pool when the host asks for a password and none is known.
class PasswordPromptUi : public ::testing::Test {
protected:
    // The caller must answer the prompt before dropping the future, whose destructor waits for the
    // task. The task uses the fixture's `shared_`, which therefore has to outlive it.
    std::future<PasswordPromptResult> ask(bool no_prompt = false) {
        return std::async(std::launch::async,
                          [this, no_prompt] { return password_prompt_task(no_prompt, *shared_, winui::prompt_text); });
    }

    // The prompt once it is in front with the focus in its field.
    HWND prompt_window() {
        // Returns null if no prompt appears, so tests assert on the result before they use it.
        HWND window = nullptr;
        EXPECT_TRUE(wait_until([&] { return (window = shown_window(L"QvPromptDlg")) != nullptr; }));
        if (window != nullptr) {
            EXPECT_TRUE(focused(window, GetDlgItem(window, 100)));
        }
        return window;
    }

    // Starts with a known password, so a test can tell "left alone" from "cleared" and "replaced".
    SharedPasswordHolder shared_ = std::make_shared<SharedPassword>("before");
};

TEST_F(PasswordPromptUi, TypedPasswordIsMaskedReturnedAndKeptTrimmed) {
    auto answer = ask();
    const HWND window = prompt_window();
    ASSERT_NE(window, nullptr);
    const HWND field = GetDlgItem(window, 100);
    EXPECT_EQ(wide_to_utf8(text_of(window)), "Quillvane 访问密码");
    // ES_PASSWORD masks only the display. The text can still be read from within the process,
    // which the check after typing depends on.
    EXPECT_TRUE(GetWindowLongW(field, GWL_STYLE) & ES_PASSWORD);
    type(L" m3p8x2 ");
    ASSERT_TRUE(box_holds(field, L" m3p8x2 "));
    press(VK_RETURN);
    // get() returns once the task has ended, so the check of the shared password after it does not
    // race with the task. The blanks around the typed text are gone from both.
    EXPECT_EQ(answer.get(), (PasswordPromptResult{PromptOutcome::entered, "m3p8x2"}));
    EXPECT_EQ(shared_->get(), "m3p8x2");
}

// No host has an empty password: OK on an empty field is answered by the
// prompt again, saying what a password looks like, and nothing is kept.
TEST_F(PasswordPromptUi, OkOnAnEmptyFieldAsksAgainSayingWhatAPasswordLooksLike) {
    auto answer = ask();
    const HWND first = prompt_window();
    ASSERT_NE(first, nullptr);
    // The prompt's first Static child is its label.
    EXPECT_EQ(wide_to_utf8(text_of(FindWindowExW(first, nullptr, L"Static", nullptr))), password_prompt_label);
    click(GetDlgItem(first, IDOK));
    HWND again = nullptr;
    // The second prompt has the same window class, so a different handle and the second label are
    // both required. Otherwise the first prompt, still closing, could be taken for the new one.
    ASSERT_TRUE(wait_until([&] {
        again = shown_window(L"QvPromptDlg");
        return again != nullptr && again != first &&
               wide_to_utf8(text_of(FindWindowExW(again, nullptr, L"Static", nullptr))) == password_prompt_again_label;
    })) << "the prompt again with its second label";
    // Read while the second prompt is open: the empty answer has not touched the stored password.
    EXPECT_EQ(shared_->get(), "before");
    ASSERT_TRUE(focused(again, GetDlgItem(again, 100)));
    std::this_thread::sleep_for(300ms);  // let it paint for the picture
    EXPECT_TRUE(testing::save_window_picture(again, picture_path("password-prompt-again.png")));
    press(VK_ESCAPE);
    EXPECT_EQ(answer.get(), (PasswordPromptResult{PromptOutcome::cancelled, std::nullopt}));
    EXPECT_EQ(shared_->get(), "before");
}

TEST_F(PasswordPromptUi, CancelEscAndCloseLeaveThePasswordAsItWas) {
    const std::function<void(HWND)> users[] = {
        [](HWND window) { click(GetDlgItem(window, IDCANCEL)); },
        [](HWND) {
            // Text already typed must be dropped by Esc, neither returned nor stored.
            type(L"half");
            press(VK_ESCAPE);
        },
        [](HWND) { press(VK_F4, {VK_MENU}); },
    };
    // get() ends one prompt before the next is asked for, so there is one window to find at a
    // time.
    for (const auto& user : users) {
        auto answer = ask();
        const HWND window = prompt_window();
        ASSERT_NE(window, nullptr);
        user(window);
        EXPECT_EQ(answer.get(), (PasswordPromptResult{PromptOutcome::cancelled, std::nullopt}));
        EXPECT_EQ(shared_->get(), "before");
    }
}

TEST_F(PasswordPromptUi, NoPromptShowsNothing) {
    auto answer = ask(true);
    EXPECT_EQ(answer.get(), (PasswordPromptResult{PromptOutcome::not_shown, std::nullopt}));
    // Searches without the visibility test of `shown_window`, so a prompt created but kept hidden
    // would fail this too.
    EXPECT_EQ(FindWindowW(L"QvPromptDlg", nullptr), nullptr);
}

TEST(FirstConnectionNoticeUi, TheNoticeReturnsOnlyOnceTheBoxIsClosed) {
    const std::string message =
        first_connection_message("0123456789abcdef-0123456789abcdef-0123456789abcdef-0123456789abcdef");
    // `message` is captured by reference and declared first, so it outlives the future, whose
    // destructor waits for the task.
    auto shown = std::async(std::launch::async, [&] { first_connection_notice_task(message, winui::info_box); });
    HWND box = nullptr;
    // "#32770" is the class Windows gives to standard dialogs, message boxes among them, so the
    // title is needed to single this one out.
    ASSERT_TRUE(wait_until([&] { return (box = shown_window(L"#32770", L"第一次连到这台被控端")) != nullptr; }));
    std::wstring shown_text;
    // Static children without text are passed over, since a message box can also use one for its
    // icon.
    for (HWND child = FindWindowExW(box, nullptr, L"Static", nullptr); child != nullptr;
         child = FindWindowExW(box, child, L"Static", nullptr)) {
        if (!text_of(child).empty()) shown_text = text_of(child);
    }
    EXPECT_EQ(wide_to_utf8(shown_text), message);
    std::this_thread::sleep_for(300ms);
    // A wait of zero only asks for the state: after 300 ms with the box open the task must still
    // be running.
    EXPECT_EQ(shown.wait_for(0s), std::future_status::timeout) << "the notice returns only once the box is closed";
    // Enter goes to the foreground window, so the box must be in front before the key is sent.
    ASSERT_TRUE(wait_until([&] { return GetForegroundWindow() == box; }));
    std::this_thread::sleep_for(300ms);  // let it paint for the picture
    EXPECT_TRUE(testing::save_window_picture(box, picture_path("first-connection-notice.png")));
    press(VK_RETURN);
    EXPECT_EQ(shown.wait_for(20s), std::future_status::ready);
}

// Pictures for a person to look at, taken with typed text in the boxes.
TEST(ViewerUiPictures, ConnectDialogAndPasswordPrompt) {
    // Set only at the end of the callback, so an assertion that leaves it early also shows up as a
    // missing picture.
    bool saved = false;
    use_dialog("123 456 789 0", [&](const ShownDialog& d) {
        press(VK_TAB);
        ASSERT_TRUE(focused(d.window, d.password));
        type(L"secret");
        ASSERT_TRUE(box_holds(d.password, L"secret"));
        std::this_thread::sleep_for(500ms);  // let it paint
        saved = testing::save_window_picture(d.window, picture_path("connect-dialog.png"));
        press(VK_ESCAPE);
    });
    EXPECT_TRUE(saved);

    // Starts with no password known. It is declared before the future, so the task has ended
    // before this object is destroyed.
    SharedPassword shared(std::nullopt);
    auto answer =
        std::async(std::launch::async, [&] { return password_prompt_task(false, shared, winui::prompt_text); });
    HWND window = nullptr;
    ASSERT_TRUE(wait_until([&] { return (window = shown_window(L"QvPromptDlg")) != nullptr; }));
    ASSERT_TRUE(focused(window, GetDlgItem(window, 100)));
    type(L"secret");
    ASSERT_TRUE(box_holds(GetDlgItem(window, 100), L"secret"));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(testing::save_window_picture(window, picture_path("password-prompt.png")));
    press(VK_ESCAPE);
    EXPECT_EQ(answer.get().outcome, PromptOutcome::cancelled);
}

}  // namespace
}  // namespace qv::viewer
