// The decisions behind the connect dialog, the password prompt and the
// first-connection notice, with the windows replaced by stand-ins.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "ui/connect_dialog.hpp"
#include "ui/first_connection_notice.hpp"
#include "ui/password_prompt.hpp"
#include "ui/reconnect_notice.hpp"

namespace qv::viewer {
namespace {

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(ConnectDialog, PlacedCentredAcrossAThirdDownAndNeverOffTheScreen) {
    struct Case {
        int width, height, x, y;
    };
    // The expected numbers fit a 430x250 dialog: 1280x800 leaves 850 across and 550 down, so x is
    // 850 / 2 = 425 and y is 550 / 3 = 183, fraction dropped. The 431x253 row checks rounding at
    // the smallest leftovers (1 / 2 = 0, 3 / 3 = 1), and screens smaller than the dialog must give
    // 0, not a negative origin.
    const Case cases[] = {
        {1280, 800, 425, 183}, {1920, 1080, 745, 276}, {430, 250, 0, 0},
        {431, 253, 0, 1},      {300, 200, 0, 0},       {429, 249, 0, 0},
    };
    for (const Case& c : cases) {
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(connect_dialog_origin(c.width, c.height), (winui::WindowOrigin{c.x, c.y}))
            << c.width << "x" << c.height;
    }
}

TEST(ConnectDialog, BoxTextIsCutAt255UnitsAndBrokenPairsBecomeReplacementCharacters) {
    struct Case {
        const char* what;
        std::u16string units;
        std::string expected;
    };
    // The limit counts UTF-16 units, not characters or bytes, so 255 CJK characters all survive
    // although they take 765 bytes in UTF-8. In the split row the emoji's high surrogate is unit
    // 255 and its low half falls past the cut; the half left behind must become U+FFFD rather than
    // invalid UTF-8.
    const Case cases[] = {
        {"plain", u"123 456 789 0", "123 456 789 0"},
        {"spaces kept", u"   ", "   "},
        {"CJK and a pair", u"密码 😀", "密码 😀"},
        {"300 units", std::u16string(300, u'9'), std::string(255, '9')},
        {"exactly 255", std::u16string(255, u'字'), repeat("字", 255)},
        {"pair split by the cut", std::u16string(254, u'a') + u"😀", std::string(254, 'a') + "\uFFFD"},
        {"lone low surrogate", std::u16string{u'a', char16_t(0xDC00), u'b'}, "a\uFFFDb"},
    };
    for (const Case& c : cases) EXPECT_EQ(connect_field_text(c.units), c.expected) << c.what;
}

TEST(ConnectDialog, ConnectAnswersCancelAndCloseDoNotOtherCommandsWait) {
    struct Case {
        const char* what;
        std::vector<int> commands;  // -1 stands for WM_CLOSE
        bool done;
        std::optional<ConnectAnswer> result;
        int reads;
    };
    // Command 1 connects and 2 cancels; 0, 100 and 101 must leave the dialog open. Spaces inside
    // and around the box texts reach the answer untouched.
    const Case cases[] = {
        {"connect", {1}, true, ConnectAnswer{"12 34", " pw ", 5}, 1},
        {"cancel", {2}, true, std::nullopt, 0},
        {"close", {-1}, true, std::nullopt, 0},
        {"edit notifications, then connect", {100, 101, 0, 1}, true, ConnectAnswer{"12 34", " pw ", 5}, 1},
        {"edit notifications only", {100, 101}, false, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        ConnectDialogState state;
        // Counts how often the boxes are read: once on connect, and not at all on cancel, close or
        // an edit notification.
        int reads = 0;
        const auto read = [&reads] {
            ++reads;
            return std::pair<std::u16string, std::u16string>{u"12 34", u" pw "};
        };
        for (const int command : c.commands) {
            if (command < 0) {
                state.on_close();
            } else {
                // The return value tells whether the command was handled, which holds for 1 and 2
                // alone.
                EXPECT_EQ(state.on_command(static_cast<unsigned>(command), read), command == 1 || command == 2)
                    << c.what;
            }
        }
        EXPECT_EQ(state.done(), c.done) << c.what;
        EXPECT_EQ(state.result(), c.result) << c.what;
        EXPECT_EQ(reads, c.reads) << c.what;
    }
}

// A prompt window stand-in: gives its answers in turn and notes how it was asked.
struct FakePrompt {
    std::deque<std::optional<std::string>> answers;
    // Starts true and stays false after a single unmasked call, so a later masked call can't hide
    // it.
    bool masked = true;
    std::vector<std::string> titles, labels;

    TextPrompt as_prompt() {
        return [this](std::string_view t, std::string_view l, bool m) {
            titles.emplace_back(t);
            labels.emplace_back(l);
            masked = masked && m;
            EXPECT_FALSE(answers.empty()) << "asked more often than scripted";
            // Running out of script counts as a cancel, which ends the asking loop and avoids
            // calling front() on an empty deque. The full type is spelled out because both returns
            // of the lambda must deduce the same one.
            if (answers.empty()) return std::optional<std::string>();
            auto answer = answers.front();
            answers.pop_front();
            return answer;
        };
    }
};

// A password is kept without white space at either end; one no host could
// have (empty, upper case, too long) is neither kept nor returned: the
// prompt asks again saying what a password looks like, until a usable one
// or a cancel.
TEST(PasswordPrompt, OnlyAUsablePasswordIsKeptCancelAndNoPromptLeaveThePasswordAlone) {
    const std::string first(password_prompt_label), again(password_prompt_again_label);
    struct Case {
        const char* what;
        bool no_prompt;
        std::deque<std::optional<std::string>> answers;
        PasswordPromptResult expected;
        std::optional<std::string> kept;
        std::vector<std::string> labels;
    };
    const std::optional<std::string> before = "earlier";
    // Rows that end without a password expect the earlier one to remain. U+3000, the ideographic
    // space, is trimmed like a tab or blank, and "m3p8x2x" is one character too long. Each refused
    // answer adds one more prompt with the second label, so two refusals before the cancel give
    // first, again, again.
    const Case cases[] = {
        {"typed", false, {"m3p8x2"}, {PromptOutcome::entered, "m3p8x2"}, "m3p8x2", {first}},
        {"white space at both ends",
         false,
         {"\t m3p8x2 \u3000"},
         {PromptOutcome::entered, "m3p8x2"},
         "m3p8x2",
         {first}},
        {"OK on an empty field, then typed",
         false,
         {"", "m3p8x2"},
         {PromptOutcome::entered, "m3p8x2"},
         "m3p8x2",
         {first, again}},
        {"upper case, too long, then cancelled",
         false,
         {"M3P8X2", "m3p8x2x", std::nullopt},
         {PromptOutcome::cancelled, std::nullopt},
         before,
         {first, again, again}},
        {"cancelled", false, {std::nullopt}, {PromptOutcome::cancelled, std::nullopt}, before, {first}},
        {"QV_NO_PROMPT", true, {}, {PromptOutcome::not_shown, std::nullopt}, before, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedPassword shared(before);
        FakePrompt prompt{c.answers};
        EXPECT_EQ(password_prompt_task(c.no_prompt, shared, prompt.as_prompt()), c.expected);
        EXPECT_EQ(shared.get(), c.kept);
        // Comparing the whole list checks both the wording and the number of prompts; for
        // QV_NO_PROMPT it must be empty, so the window was never asked for.
        EXPECT_EQ(prompt.labels, c.labels);
        // A leftover answer would mean the task stopped asking too early.
        EXPECT_TRUE(prompt.answers.empty());
        EXPECT_TRUE(prompt.masked);
        for (const auto& title : prompt.titles) EXPECT_EQ(title, "Quillvane 访问密码");
    }
}

TEST(PasswordPrompt, OnlyACancelledPromptInADialogRunGoesBackToTheDialog) {
    struct Case {
        PromptOutcome outcome;
        bool from_dialog;
        NoPasswordStep step;
    };
    // Going back needs both a cancel and a dialog to return to. A prompt that was not shown exits
    // even in a dialog run.
    const Case cases[] = {
        {PromptOutcome::cancelled, true, NoPasswordStep::back_to_dialog},
        {PromptOutcome::cancelled, false, NoPasswordStep::exit_with_hint},
        {PromptOutcome::not_shown, true, NoPasswordStep::exit_with_hint},
        {PromptOutcome::not_shown, false, NoPasswordStep::exit_with_hint},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(no_password_step(c.outcome, c.from_dialog), c.step)
            << static_cast<int>(c.outcome) << " " << c.from_dialog;
    }
}

TEST(FirstConnectionNotice, TheBoxCarriesTheFingerprintUnderItsCaption) {
    const std::string fingerprint = "0123456789abcdef-0123456789abcdef-0123456789abcdef-0123456789abcdef";
    const std::string message = first_connection_message(fingerprint);
    // The surrounding line breaks are part of the match: the fingerprint must stand alone on its
    // line with a blank line after it.
    EXPECT_NE(message.find("它的身份指纹是：\n" + fingerprint + "\n\n"), std::string::npos);
    std::string caption, text;
    // The callback receives views, so the texts are copied into strings that outlive the call. The
    // task has to invoke it before returning, as the checks below read them at once.
    first_connection_notice_task(message, [&](std::string_view c, std::string_view t) {
        caption = c;
        text = t;
    });
    EXPECT_EQ(caption, "第一次连到这台被控端");
    EXPECT_EQ(text, message);
}

}  // namespace
}  // namespace qv::viewer

namespace qv::viewer {
namespace {

// The reconnect notice counts whole seconds up to the attempt, then says it
// is under way, and names why the last reconnection failed.
TEST(ReconnectNoticeText, CountsDownToTheAttemptAndNamesTheLastFailure) {
    using namespace std::chrono_literals;
    // Read once and used for both the deadlines and the call, so the remaining time is exact
    // however slowly the test runs.
    const auto now = std::chrono::steady_clock::now();
    // Part seconds round up: 2200 ms left reads as 3, while exactly 8 s stays 8. With nothing left
    // the countdown gives way to the connecting line, and the reason for the last failure follows
    // on a line of its own.
    const struct {
        ReconnectStatus status;
        std::string text;
    } cases[] = {
        {{1, 20, now + 2200ms, ""}, "与被控端的连接断开了，正在自动重连（第 1/20 次）。\n3 秒后重试 …"},
        {{4, 20, now + 8s, ""}, "与被控端的连接断开了，正在自动重连（第 4/20 次）。\n8 秒后重试 …"},
        {{2, 5, now, "直连超时"}, "与被控端的连接断开了，正在自动重连（第 2/5 次）。\n正在连接 …\n上次重连失败：直连超时"},
    };
    for (const auto& c : cases) EXPECT_EQ(reconnect_status_text(c.status, now), c.text);
}

}  // namespace
}  // namespace qv::viewer
