/*
 * Tests the modal prompt by running it for real on the test thread while a second thread acts as
 * the user. Each test builds a PromptUser first, because prompt_text blocks until the window is
 * answered. The user's thread finds the window, records its texts, style and place, and then runs
 * the test's action, which ends the prompt. The test calls finish() before it reads anything that
 * thread wrote, since the join is what orders those plain fields between the two threads.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "qv/core/utf.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/testing/window_picture.hpp"
#include "qv/winui/prompt.hpp"
#include "win_test_support.hpp"

namespace {

using qv::winui::prompt_text;

// Holds at most 4095 characters, and is empty when the call fails or the window is null. For a
// window of another thread in this process the text is fetched by message, so that thread must be
// handling messages.
std::wstring window_text(HWND window) {
    std::wstring text(4096, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), 4096)));
    return text;
}

// Plays the user from a thread of its own: waits for the prompt window,
// then does `answer` to it, while the test thread sits in prompt_text.
class PromptUser {
public:
    using Action = std::function<void(HWND window, HWND input)>;

    // Must be built on the thread that will call prompt_text, as the id taken here is the one
    // whose windows are searched.
    explicit PromptUser(Action answer)
        : answer_(std::move(answer)), prompt_thread_(GetCurrentThreadId()), thread_([this] { run(); }) {}
    // Joins on early exits too; destroying a std::thread that is still joinable would end the
    // program.
    ~PromptUser() { finish(); }

    // Waits for the user's thread; its findings are read after this.
    void finish() {
        if (thread_.joinable()) thread_.join();
    }

    // The handle may already be destroyed when this is read; it is kept so that tests can check
    // exactly that.
    HWND window() const { return window_; }
    const std::wstring& title() const { return title_; }
    const std::wstring& label() const { return label_; }
    LONG input_style() const { return input_style_; }
    RECT place() const { return place_; }

private:
    void run() {
        // After a minute without a prompt the test fails and the action never runs, so the fields
        // keep their initial values.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < give_up) {
            const HWND window = shown_prompt();
            if (window != nullptr) {
                window_ = window;
                const HWND input = GetDlgItem(window, 100);
                // Everything is read before the action runs, because the action may close the
                // window.
                title_ = window_text(window);
                label_ = window_text(FindWindowExW(window, nullptr, L"Static", nullptr));
                input_style_ = GetWindowLongW(input, GWL_STYLE);
                GetWindowRect(window, &place_);
                answer_(window, input);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "no prompt window appeared";
    }

    // The visible prompt of the test's thread, not one of another process.
    HWND shown_prompt() const {
        HWND found = nullptr;
        // The callback captures nothing, as a plain function pointer is needed, so the result
        // travels through the LPARAM.
        EnumThreadWindows(
            prompt_thread_,
            [](HWND window, LPARAM result) -> BOOL {
                wchar_t class_name[32] = {};
                GetClassNameW(window, class_name, 32);
                // A prompt that exists but is not shown yet is passed over, and the next poll 20
                // ms later looks again. Returning TRUE goes on with the enumeration, FALSE ends it
                // at the first match.
                if (std::wstring_view(class_name) != L"QvPromptDlg" || !IsWindowVisible(window)) return TRUE;
                *reinterpret_cast<HWND*>(result) = window;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&found));
        return found;
    }

    Action answer_;
    DWORD prompt_thread_;
    HWND window_ = nullptr;
    std::wstring title_;
    std::wstring label_;
    LONG input_style_ = 0;
    RECT place_{};
    // Declared last, so it starts after every field that run() uses has been initialised.
    std::thread thread_;
};

// Sent, not posted: the text is in place when this returns, so a key or click posted afterwards
// finds it there. It replaces the whole text and is not held back by an edit control's typing
// limit.
void type_text(HWND input, const std::wstring& text) {
    SendMessageW(input, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

// Posted so that the key passes through the prompt's message loop; a sent message would go
// straight to the edit control's window procedure.
void press_key(HWND input, WPARAM key) { PostMessageW(input, WM_KEYDOWN, key, 1); }

void click_button(HWND window, int id) {
    PostMessageW(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(window, id)));
}

TEST(Prompt, AnswersAndCancels) {
    struct Case {
        const char* what;
        PromptUser::Action answer;
        std::optional<std::string> expected;
    };
    // An empty string and nullopt are different answers: OK on an empty field gives "", while each
    // way of cancelling gives nullopt even when text was typed.
    const Case cases[] = {
        {"typed text and Enter",
         [](HWND, HWND input) {
             type_text(input, L"abc 中文 😀");
             press_key(input, VK_RETURN);
         },
         "abc 中文 😀"},
        {"OK with nothing typed", [](HWND window, HWND) { click_button(window, IDOK); }, ""},
        {"long text cut at 511 units",
         [](HWND window, HWND input) {
             // Each of these characters is one UTF-16 unit but three UTF-8 bytes, so the 511 units
             // kept come back as 1533 bytes. A limit counted in bytes would fail here.
             type_text(input, std::wstring(600, L'字'));
             click_button(window, IDOK);
         },
         [] {
             std::string cut;
             for (int i = 0; i < 511; ++i) cut += "字";
             return cut;
         }()},
        {"Esc",
         [](HWND, HWND input) {
             type_text(input, L"typed");
             press_key(input, VK_ESCAPE);
         },
         std::nullopt},
        {"Cancel",
         [](HWND window, HWND input) {
             type_text(input, L"typed");
             click_button(window, IDCANCEL);
         },
         std::nullopt},
        {"title bar close", [](HWND window, HWND) { PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0); }, std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<std::string> answer;
        HWND window = nullptr;
        PromptUser user(c.answer);
        answer = prompt_text("标题", "请输入：", false);
        user.finish();
        window = user.window();
        EXPECT_EQ(answer, c.expected) << c.what;
        // The window has to be destroyed, not just hidden, by the time prompt_text has returned.
        EXPECT_FALSE(IsWindow(window)) << c.what;
    }
}

TEST(Prompt, ShowsTitleLabelPlacementAndMasksPasswords) {
    for (const bool password : {false, true}) {
        PromptUser user([](HWND window, HWND) { click_button(window, IDCANCEL); });
        EXPECT_EQ(prompt_text("Quillvane 访问密码", "被控端设置了访问密码，请输入后继续（取消则放弃连接）：", password),
                  std::nullopt);
        user.finish();
        EXPECT_EQ(user.title(), L"Quillvane 访问密码");
        EXPECT_EQ(user.label(), L"被控端设置了访问密码，请输入后继续（取消则放弃连接）：");
        EXPECT_EQ((user.input_style() & ES_PASSWORD) != 0, password);
        // The expected corner is computed from the primary screen's size, so the check holds at
        // any resolution.
        const qv::winui::WindowOrigin origin =
            qv::winui::prompt_origin(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
        EXPECT_EQ(user.place().left, origin.x);
        EXPECT_EQ(user.place().top, origin.y);
        EXPECT_EQ(user.place().right - user.place().left, qv::winui::prompt_width);
        EXPECT_EQ(user.place().bottom - user.place().top, qv::winui::prompt_height);
    }
}

// An instruction longer than one line is shown whole: the label wraps, is as
// tall as its text needs, and the field and buttons move down below it.
TEST(Prompt, ALongInstructionWrapsAndIsShownWhole) {
    const std::wstring label = L"输入新的访问密码：6 位小写字母或数字，不能是连续/重复/全相同（留空则自动生成）";
    long label_tall = 0;
    long text_tall = 0;
    long input_top = 0;
    long label_bottom = 0;
    // The action writes the test's locals from the user's thread; they are read only after
    // finish(). All measuring comes before the click that closes the window.
    PromptUser user([&](HWND window, HWND input) {
        const HWND static_label = FindWindowExW(window, nullptr, L"Static", nullptr);
        RECT label_place{};
        GetWindowRect(static_label, &label_place);
        label_tall = label_place.bottom - label_place.top;
        label_bottom = label_place.bottom;
        RECT input_place{};
        GetWindowRect(input, &input_place);
        input_top = input_place.top;
        const HDC dc = GetDC(static_label);
        // A fresh DC has the system font selected, so the label's own font is put in to measure
        // what the label really draws.
        const HGDIOBJ before =
            SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(static_label, WM_GETFONT, 0, 0)));
        // The width is the label's and stays the wrapping limit; the calculation extends the
        // bottom to the height the text needs.
        RECT needed{0, 0, label_place.right - label_place.left, 0};
        DrawTextW(dc, label.c_str(), -1, &needed, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL);
        SelectObject(dc, before);
        ReleaseDC(static_label, dc);
        text_tall = needed.bottom - needed.top;
        click_button(window, IDCANCEL);
    });
    EXPECT_EQ(prompt_text("设置访问密码", qv::wide_to_utf8(label), true), std::nullopt);
    user.finish();
    EXPECT_EQ(user.label(), label);
    // Guards the test itself: with a text that fits on one line the checks below would show
    // nothing about wrapping.
    EXPECT_GT(text_tall, 20) << "the instruction needs more than one line at the prompt's width";
    EXPECT_GE(label_tall, text_tall) << "the label shows every line of its text";
    EXPECT_GE(input_top, label_bottom) << "the field lies below the label";
    // The window grows by as much as the label exceeds 20: a label 52 tall makes it 32 taller than
    // prompt_height.
    EXPECT_EQ(user.place().bottom - user.place().top, qv::winui::prompt_height + (label_tall - 20));
}

// The thread's other windows (the host's tray window) keep working while the
// prompt waits.
TEST(Prompt, OtherWindowsOfTheThreadKeepTheirMessages) {
    // Static because a window procedure cannot capture, and atomic because the test thread sets it
    // while the user's thread polls it.
    static std::atomic<bool> heard{false};
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = [](HWND window, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
        if (message == WM_APP + 7) heard = true;
        return DefWindowProcW(window, message, wparam, lparam);
    };
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"QvPromptTestNeighbour";
    RegisterClassW(&window_class);
    // Created on the test thread, so its messages wait in the same queue that the prompt's loop
    // has to serve.
    const qv::win::unique_window neighbour(CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0,
                                                           HWND_MESSAGE, nullptr, window_class.hInstance, nullptr));
    ASSERT_TRUE(neighbour);
    PromptUser user([target = neighbour.get()](HWND window, HWND) {
        PostMessageW(target, WM_APP + 7, 0, 0);
        // Waits up to 1000 times 10 ms, about ten seconds, and then cancels either way, so a
        // message that is not delivered fails the check below and does not hang the test.
        for (int i = 0; i < 1000 && !heard; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        click_button(window, IDCANCEL);
    });
    EXPECT_EQ(prompt_text("t", "l", false), std::nullopt);
    user.finish();
    EXPECT_TRUE(heard);
}

TEST(Prompt, QuitWhileOpenClosesThePromptAndPassesTheQuitOn) {
    const DWORD thread = GetCurrentThreadId();
    PromptUser user([thread](HWND, HWND input) {
        type_text(input, L"half typed");
        // Puts a quit with exit code 7 into the test thread's queue while the prompt is open; the
        // number lets the test recognise the same quit afterwards.
        PostThreadMessageW(thread, WM_QUIT, 7, 0);
    });
    EXPECT_EQ(prompt_text("t", "l", false), std::nullopt);
    user.finish();
    EXPECT_FALSE(IsWindow(user.window()));
    MSG message{};
    // Peeking does not wait, so a swallowed quit fails at once. Removing the message keeps it from
    // ending the message loop of a later test on this thread.
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(message.wParam, 7u);
}

// Pictures under the build folder for a person to look at.
TEST(Prompt, PicturesOfThePrompt) {
    const std::filesystem::path folder = qv::winui::testing::test_program_folder() / "pictures";
    const std::pair<bool, const char*> cases[] = {{false, "prompt.png"}, {true, "prompt-password.png"}};
    for (const auto& [password, name] : cases) {
        std::atomic<bool> saved{false};
        PromptUser user([&, name = name](HWND window, HWND input) {
            type_text(input, L"abc123");
            // Only the user's thread sleeps; the prompt's thread stays free to paint.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let it paint
            // The picture is taken before the cancel, while the window still exists.
            saved = qv::testing::save_window_picture(window, folder / name);
            click_button(window, IDCANCEL);
        });
        prompt_text("Quillvane 访问密码", "被控端设置了访问密码，请输入后继续（取消则放弃连接）：", password);
        user.finish();
        EXPECT_TRUE(saved) << name;
    }
}

}  // namespace
