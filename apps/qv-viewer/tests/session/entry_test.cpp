// The entry's dispatch with the sessions and windows faked: exit codes, what
// reaches the console or a box, the dialog loop and the reconnect wiring.
#include "session/entry.hpp"

#include <algorithm>
#include <deque>
#include <stdexcept>

#include <gtest/gtest.h>

#include "qv/core/log.hpp"
#include "qv/testing/run_task.hpp"
#include "qv/testing/temp_folder.hpp"
#include "qv/winui/build_check.hpp"
#include "session/reach.hpp"

namespace qv::viewer {
namespace {

using namespace std::chrono_literals;

struct Scripted {
    Result<SessionEnd> outcome;
    RunStop stop = RunStop::None;
    std::optional<std::string> throws;  // the session throws this instead
    // --send-file paths the session's file sender settles: delivered or not.
    std::vector<std::pair<std::string, bool>> sends;
};

struct Fakes {
    std::uint32_t os_build = 19045;
    bool console = true;
    std::vector<std::string> out, err, boxes, prefills;
    std::deque<std::optional<ConnectAnswer>> answers;
    std::deque<Scripted> sessions;
    // What each session saw: its target, rerun flag and the shared password.
    std::vector<std::string> seen;
    std::vector<std::chrono::seconds> pauses;
    // The signalling server each session was given, with its pins.
    std::vector<std::string> reach;
    std::vector<std::string> signal_pins;
    std::optional<std::string> qv_signal;
    std::optional<std::string> qv_no_prompt;
    std::optional<std::string> qv_password;
    // The log as the program's start of logging would write it: "<LEVEL> <message>".
    std::shared_ptr<std::vector<std::string>> logged = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<int> logging_starts = std::make_shared<int>(0);
    qv::testing::TempFolder folder;

    ~Fakes() { log::install({}, {}); }

    ViewerServices services() {
        ViewerServices s;
        s.os_build_number = [this] { return os_build; };
        s.attach_parent_console = [this] { return console; };
        s.start_logging = [logged = logged, starts = logging_starts] {
            ++*starts;
            log::install(
                [logged](log::Level level, std::string_view, std::string_view message) {
                    logged->push_back(std::string(log::level_name(level)) + " " + std::string(message));
                },
                [](log::Level, std::string_view) { return true; });
        };
        s.sources.env = [this](const char* name) {
            const std::string_view wanted(name);
            if (wanted == "QV_SIGNAL") return qv_signal;
            if (wanted == "QV_NO_PROMPT") return qv_no_prompt;
            if (wanted == "QV_PASSWORD") return qv_password;
            return std::optional<std::string>();
        };
        s.sources.setting = [](std::string_view) { return std::optional<std::string>(); };
        s.sources.eprint = [this](std::string_view line) { err.emplace_back(line); };
        s.out = {[this](std::string_view line) { out.emplace_back(line); },
                 [this](std::string_view line) { err.emplace_back(line); }};
        s.warn_box = [this](std::string_view caption, std::string_view text) {
            boxes.push_back(std::string(caption) + "|" + std::string(text));
        };
        s.connect_dialog = [this](const std::string& prefill) {
            prefills.push_back(prefill);
            EXPECT_FALSE(answers.empty()) << "dialog shown more often than scripted";
            if (answers.empty()) return std::optional<ConnectAnswer>();
            auto answer = answers.front();
            answers.pop_front();
            return answer;
        };
        s.blocking = [](std::function<void()> call) -> asio::awaitable<void> {
            call();
            co_return;
        };
        s.wait = [this](std::chrono::seconds pause) -> asio::awaitable<void> {
            pauses.push_back(pause);
            co_return;
        };
        s.run_session = [this](const SessionContext& context, bool rerun) -> asio::awaitable<Result<SessionEnd>> {
            std::string target = std::holds_alternative<CodeTarget>(context.target)
                                     ? "code " + std::get<CodeTarget>(context.target).code
                                     : "direct " + std::get<DirectTarget>(context.target).code.value_or("-");
            seen.push_back(target + (rerun ? " rerun " : " first ") + context.password->get().value_or("<none>"));
            reach.push_back(context.reach.server + " pins " + std::to_string(context.reach.pins.size()));
            EXPECT_FALSE(sessions.empty()) << "more sessions than scripted";
            if (sessions.empty()) co_return SessionEnd{};
            Scripted next = sessions.front();
            sessions.pop_front();
            context.stop->store(next.stop);
            for (const auto& [path, delivered] : next.sends) context.send_backlog->settle(path, delivered);
            if (next.throws) throw std::runtime_error(*next.throws);
            co_return next.outcome;
        };
        s.now = [] { return std::uint64_t{1000}; };
        s.trust_path = folder.path / "trust.json";
        s.last_code_file = folder.path / "last-code.txt";
        s.signal_pins = signal_pins;
        return s;
    }

    int run(std::vector<std::string> args) {
        args.insert(args.begin(), "qv-viewer.exe");
        const int code = qv::testing::run_task(viewer_async_main(std::move(args), services()));
        EXPECT_TRUE(sessions.empty()) << "scripted sessions left over";
        EXPECT_TRUE(answers.empty()) << "scripted dialog answers left over";
        return code;
    }
};

SessionEnd lost(std::uint64_t frames) { return SessionEnd{SessionEndKind::ConnectionEnded, frames}; }
SessionEnd closed() { return SessionEnd{SessionEndKind::WindowClosed, 0}; }
Result<SessionEnd> direct_failed(std::string why) { return std::unexpected(Error("直连 10.0.0.5:47777 失败", why)); }

TEST(ViewerEntry, ExitCodesAndWhereTheyAreReported) {
    {
        Fakes f;
        EXPECT_EQ(f.run({"--connect", "10.0.0.5:47777", "-V"}), 0);
        EXPECT_EQ(f.out, std::vector<std::string>{"qv-viewer 6.0.7 (ABI v2)"});
    }
    {
        Fakes f;
        EXPECT_EQ(f.run({"--help"}), 0);
        ASSERT_EQ(f.out.size(), 1u);
        // The password belongs in the environment or the prompt; the option stays.
        EXPECT_NE(f.out[0].find("推荐用环境变量 QV_PASSWORD"), std::string::npos);
        EXPECT_NE(f.out[0].find("--password"), std::string::npos);
    }
    {
        Fakes f;
        f.sessions = {{direct_failed("超时"), RunStop::None}};
        EXPECT_EQ(f.run({"--connect", "10.0.0.5:47777", "--code", "abcdefghjk"}), 1);
        EXPECT_EQ(f.seen, std::vector<std::string>{"direct abcdefghjk first <none>"});
        EXPECT_EQ(f.err, std::vector<std::string>{"直连 10.0.0.5:47777 失败: 超时"});
        EXPECT_EQ(*f.logged, std::vector<std::string>{"ERROR 直连 10.0.0.5:47777 失败: 超时"});
    }
    {
        Fakes f;
        f.sessions = {{direct_failed("x"), RunStop::PasswordUnavailable}};
        EXPECT_EQ(f.run({"--code", "abcdefghjk", "--auto-reconnect"}), 2);
        EXPECT_EQ(f.err, std::vector<std::string>{std::string(password_hint)});
        EXPECT_EQ(*f.logged, std::vector<std::string>{"ERROR " + std::string(password_hint)});
    }
}

// The error that ends the run is always logged. It goes to the console when
// there is one; without one, a run nobody watches (--seconds, QV_NO_PROMPT)
// writes it to standard error and exits, and only an attended run shows the box.
TEST(ViewerEntry, TheEndingErrorIsLoggedAndBoxedOnlyWhenSomeoneWatches) {
    struct Case {
        bool console;
        std::vector<std::string> more_args;
        std::optional<std::string> qv_no_prompt;
        bool boxed;
        std::string text =
            "--connect 需要 ip:port: 「10.0.0.5」的写法不对：要 IPv4 地址:端口（如 192.168.1.20:47777）或 localhost:端口";
    };
    const std::vector<Case> cases = {
        {true, {}, {}, false},
        {false, {}, {}, true},
        {false, {"--seconds", "2"}, {}, false},
        // A value that does not read is refused, and it was meant to bound the run.
        {false, {"--seconds", "abc"}, {}, false, "--seconds 只认不带符号的整数秒数（0 表示不限时），收到「abc」"},
        {false, {}, "", false},  // QV_NO_PROMPT set, even empty
        {false, {}, "off", true},  // ... but not to an off-word
        {false, {"--seconds"}, {}, true, "--seconds 后面要跟 <秒>，但它是最后一个参数，没有值"},
    };
    for (const auto& c : cases) {
        const std::string& text = c.text;
        Fakes f;
        f.console = c.console;
        f.qv_no_prompt = c.qv_no_prompt;
        std::vector<std::string> args = {"--connect", "10.0.0.5"};
        args.insert(args.end(), c.more_args.begin(), c.more_args.end());
        EXPECT_EQ(f.run(args), 1);
        EXPECT_EQ(f.err, c.boxed ? std::vector<std::string>{} : std::vector<std::string>{text});
        EXPECT_EQ(f.boxes,
                  c.boxed ? std::vector<std::string>{"Quillvane 2 控制端|" + text} : std::vector<std::string>{});
        EXPECT_EQ(*f.logged, std::vector<std::string>{"ERROR " + text});
    }
}

// A Windows too old (or whose build cannot be read) ends the run with code 2
// before anything else, its warning going where every ending error goes:
// logged, then the console or standard error, a box only when someone watches.
TEST(ViewerEntry, TooOldWindowsIsReportedLikeEveryEndingError) {
    struct Case {
        std::uint32_t build;
        bool console;
        std::vector<std::string> more_args;
        std::optional<std::string> qv_no_prompt;
        bool boxed;
    };
    const std::vector<Case> cases = {
        {17133, true, {}, {}, false},
        {17133, false, {}, {}, true},
        {0, false, {"--seconds", "5"}, {}, false},
        {17133, false, {}, "1", false},
    };
    for (const auto& c : cases) {
        Fakes f;
        f.os_build = c.build;
        f.console = c.console;
        f.qv_no_prompt = c.qv_no_prompt;
        std::vector<std::string> args = {"--connect", "10.0.0.5:47777"};
        args.insert(args.end(), c.more_args.begin(), c.more_args.end());
        EXPECT_EQ(f.run(args), 2);
        const winui::BuildWarning warning = winui::build_check_warning(c.build);
        EXPECT_NE(warning.text.find(c.build == 0 ? "无法识别当前系统版本" : "build 17133"), std::string::npos);
        EXPECT_TRUE(f.out.empty());
        EXPECT_EQ(f.err, c.boxed ? std::vector<std::string>{} : std::vector<std::string>{warning.text});
        EXPECT_EQ(f.boxes, c.boxed ? std::vector<std::string>{warning.caption + "|" + warning.text}
                                   : std::vector<std::string>{});
        EXPECT_EQ(*f.logged, std::vector<std::string>{"ERROR " + warning.text});
        EXPECT_TRUE(f.seen.empty());
    }
    Fakes current;
    current.os_build = 17134;
    current.sessions = {{closed()}};
    EXPECT_EQ(current.run({"--code", "abcdefghjk"}), 0);
}

// A runtime that could not be built still leaves its reason in the log and on
// standard error for a run nobody watches, in the box for one somebody does.
TEST(ViewerEntry, ARuntimeThatCannotBeBuiltIsLoggedAndReported) {
    const std::string text = "Failed building the Runtime: 线程创建失败";
    {
        Fakes f;
        f.console = false;
        EXPECT_EQ(report_runtime_failure({"qv-viewer.exe", "--seconds", "3"}, f.services(), "线程创建失败"), 1);
        EXPECT_EQ(f.err, std::vector<std::string>{text});
        EXPECT_TRUE(f.boxes.empty());
        EXPECT_EQ(*f.logged, std::vector<std::string>{"ERROR " + text});
    }
    {
        Fakes f;
        f.console = false;
        EXPECT_EQ(report_runtime_failure({"qv-viewer.exe"}, f.services(), "线程创建失败"), 1);
        EXPECT_TRUE(f.err.empty());
        EXPECT_EQ(f.boxes, std::vector<std::string>{"Quillvane 2 控制端|" + text});
        EXPECT_EQ(*f.logged, std::vector<std::string>{"ERROR " + text});
    }
}

// An exception thrown while a session runs ends the program as what it is,
// reported once in the log the program started: not as a runtime that could
// not be built, and without starting the log again.
TEST(ViewerEntry, AnExceptionFromASessionIsReportedOnceAsWhatItIs) {
    const std::string text = "运行中出现意外错误：会话里抛出的异常";
    for (const bool console : {true, false}) {
        SCOPED_TRACE(console ? "from a console" : "without a console");
        Fakes f;
        f.console = console;
        f.sessions = {Scripted{SessionEnd{}, RunStop::None, "会话里抛出的异常"}};
        EXPECT_EQ(f.run({"--connect", "10.0.0.5:47777", "--no-auto-reconnect"}), 1);
        const std::vector<std::string> reported = console ? f.err : f.boxes;
        EXPECT_EQ(reported, std::vector<std::string>{console ? text : "Quillvane 2 控制端|" + text});
        EXPECT_EQ(std::count(f.logged->begin(), f.logged->end(), "ERROR " + text), 1);
        for (const std::string& line : *f.logged)
            EXPECT_EQ(line.find("Failed building the Runtime"), std::string::npos);
        EXPECT_EQ(*f.logging_starts, 1);
    }
}

// A server named by --server or QV_SIGNAL in a build that pins no server
// certificate ends the run at start, before any session, saying why and what
// to do; with pins (or with --no-server, which uses no server) the run goes on
// with the named server and the build's pins.
TEST(ViewerEntry, NamedServerNeedsPinnedCertificates) {
    const std::string pin(64, 'a');
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> qv_signal;
        std::vector<std::string> pins;
        bool refused;
        std::string reach;
    };
    const std::vector<Case> cases = {
        {{"--code", "abcdefghjk", "--server", "signal.example:47900"}, {}, {}, true, ""},
        {{"--code", "abcdefghjk"}, "signal.example:47900", {}, true, ""},
        {{"--code", "abcdefghjk", "--server", "signal.example:47900"}, {}, {pin}, false, "signal.example:47900 pins 1"},
        {{"--code", "abcdefghjk", "--server", "signal.example:47900", "--no-server"},
         {},
         {},
         false,
         "signal.example:47900 pins 0"},
        // An empty QV_SIGNAL counts as unset: the build's server (none here).
        {{"--code", "abcdefghjk"}, "", {}, false, default_signal_server() + " pins 0"},
    };
    for (const auto& c : cases) {
        Fakes f;
        f.qv_signal = c.qv_signal;
        f.signal_pins = c.pins;
        if (!c.refused) f.sessions = {{closed()}};
        const int code = f.run(c.args);
        if (c.refused) {
            EXPECT_EQ(code, 1);
            EXPECT_TRUE(f.seen.empty());
            ASSERT_EQ(f.err.size(), 1u);
            EXPECT_TRUE(
                f.err[0].starts_with("这个版本没有固定任何信令服务器的证书，不能用 --server 或 QV_SIGNAL "
                                     "指定信令服务器（「signal.example:47900」）"))
                << f.err[0];
            EXPECT_NE(f.err[0].find(without_signalling_hint), std::string::npos) << f.err[0];
        } else {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(f.reach, std::vector<std::string>{c.reach});
        }
    }
}

// A lost connection is retried after a pause with the same password; a
// password that cannot be had ends the run even in the middle of retries.
TEST(ViewerEntry, ReconnectionsRunThroughTheLoop) {
    Fakes f;
    f.sessions = {{lost(5)}, {direct_failed("a")}, {lost(0)}, {direct_failed("b"), RunStop::PasswordUnavailable}};
    EXPECT_EQ(f.run({"--code", "abcdefghjk", "--password", "m3p8x2"}), 2);
    EXPECT_EQ(f.seen, (std::vector<std::string>{"code abcdefghjk first m3p8x2", "code abcdefghjk rerun m3p8x2",
                                                "code abcdefghjk rerun m3p8x2", "code abcdefghjk rerun m3p8x2"}));
    EXPECT_EQ(f.pauses, (std::vector<std::chrono::seconds>{1s, 2s, 4s}));
    EXPECT_EQ(f.err.back(), password_hint);
}

TEST(ViewerEntry, DialogLoop) {
    Fakes f;
    ASSERT_TRUE(write_file_replacing(f.folder.path / "last-code.txt", "  wxyz-abc-def \n"));
    f.answers = {ConnectAnswer{"abcdefghjk", "  "}, ConnectAnswer{"abcdefghjm", "t7pe4d"},
                 ConnectAnswer{"abcdefghjn", "ag4in9"}};
    f.sessions = {{direct_failed("拒绝")},                                 // box, then the dialog again
                  {direct_failed("cancelled"), RunStop::PromptCancelled},  // straight back to the dialog
                  {lost(0)},                                               // a dialog run has a window: retried
                  {closed()}};
    EXPECT_EQ(f.run({"--password", "k2v8q4"}), 0);
    EXPECT_EQ(f.prefills, (std::vector<std::string>{"wxyz-abc-def", "abcdefghjk", "abcdefghjm"}));
    EXPECT_EQ(f.seen, (std::vector<std::string>{"code abcdefghjk first k2v8q4", "code abcdefghjm first t7pe4d",
                                                "code abcdefghjn first ag4in9", "code abcdefghjn rerun ag4in9"}));
    EXPECT_EQ(f.boxes, std::vector<std::string>{"连接失败|直连 10.0.0.5:47777 失败: 拒绝"});
    EXPECT_EQ(f.err, std::vector<std::string>{"连接失败：直连 10.0.0.5:47777 失败: 拒绝"});
    EXPECT_EQ(*f.logged, std::vector<std::string>{"ERROR 连接失败：直连 10.0.0.5:47777 失败: 拒绝"});
}

// Refused in words before anything connects or any window opens, exit 1: an
// option without its value, a run that would need the dialog under
// QV_NO_PROMPT, a fallback code that is no code.
TEST(ViewerEntry, WhatCannotRunIsRefusedBeforeAnyDialogOrSession) {
    const struct {
        std::vector<std::string> args;
        std::optional<std::string> qv_no_prompt;
        std::string text;
    } cases[] = {
        {{"--connect"}, {}, "--connect 后面要跟 <ip:端口>，但它是最后一个参数，没有值"},
        {{"--code"}, "1", "--code 后面要跟 <连接码>，但它是最后一个参数，没有值"},
        {{"--password", "m3p8x2"}, "1", std::string(no_target_text)},
        {{}, "", std::string(no_target_text)},
        {{"--connect", "10.0.0.5:47777", "--code", std::string(30000, 'a')},
         {},
         "连接码不合法：连接码长度应为 10 位，实际 30000 位"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Fakes f;
        f.qv_no_prompt = c.qv_no_prompt;
        EXPECT_EQ(f.run(c.args), 1);
        EXPECT_EQ(f.err, std::vector<std::string>{c.text});
        EXPECT_TRUE(f.prefills.empty());
        EXPECT_TRUE(f.seen.empty());
        EXPECT_TRUE(f.boxes.empty());
    }
}

// A password no host could have is refused on the viewer and never reaches a
// session: from --password or QV_PASSWORD the run ends with 1 before it
// connects; from the dialog the box says why and the dialog comes again.
// White space at either end is not part of a password.
TEST(ViewerEntry, APasswordNoHostCouldHaveNeverReachesASession) {
    const std::string look = "访问密码是 6 位小写字母或数字";
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::optional<std::string> env;
        std::string refusal;  // empty: the session is given `used`
        std::string used;
    } command_line[] = {
        {"trailing space in QV_PASSWORD", {}, "m3p8x2 ", "", "m3p8x2"},
        {"white space around --password", {"--password", "\tm3p8x2\r\n"}, "M3P8X2", "", "m3p8x2"},
        {"upper case in QV_PASSWORD", {}, "M3P8X2", "QV_PASSWORD 给的密码不可能对（只能用小写字母和数字；" + look, ""},
        {"empty --password",
         {"--password", ""},
         "m3p8x2",
         "--password 给的密码不可能对（访问密码必须是 6 位（现在是 0 位）；" + look,
         ""},
        {"only white space in QV_PASSWORD",
         {},
         " \t",
         "QV_PASSWORD 给的密码不可能对（访问密码必须是 6 位（现在是 0 位）；" + look,
         ""},
        {"a password no host is given",
         {"--password", "123456"},
         {},
         "--password 给的密码不可能对（这个密码太常见了，换一个；" + look,
         ""},
    };
    for (const auto& c : command_line) {
        SCOPED_TRACE(c.what);
        Fakes f;
        f.qv_password = c.env;
        std::vector<std::string> args = {"--code", "abcdefghjk"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.refusal.empty()) {
            f.sessions = {{closed()}};
            EXPECT_EQ(f.run(args), 0);
            EXPECT_EQ(f.seen, std::vector<std::string>{"code abcdefghjk first " + c.used});
            continue;
        }
        EXPECT_EQ(f.run(args), 1);
        EXPECT_EQ(f.err, std::vector<std::string>{c.refusal + "），没有连接被控端"});
        EXPECT_TRUE(f.seen.empty());
        EXPECT_TRUE(f.boxes.empty());
    }

    Fakes f;
    f.answers = {ConnectAnswer{"abcdefghjk", "M3P8X2"}, ConnectAnswer{"abcdefghjk", "m3p8x"},
                 ConnectAnswer{"abcdefghjk", " m3p8x2 "}};
    f.sessions = {{closed()}};
    EXPECT_EQ(f.run({}), 0);
    EXPECT_EQ(f.prefills, (std::vector<std::string>{"", "abcdefghjk", "abcdefghjk"}));
    EXPECT_EQ(f.seen, std::vector<std::string>{"code abcdefghjk first m3p8x2"});
    const std::vector<std::string> refusals = {
        "输入的密码不可能对（只能用小写字母和数字；" + look + "），没有连接被控端，请重新输入",
        "输入的密码不可能对（访问密码必须是 6 位（现在是 5 位）；" + look + "），没有连接被控端，请重新输入"};
    EXPECT_EQ(f.err, refusals);
    EXPECT_EQ(f.boxes, (std::vector<std::string>{"访问密码不对|" + refusals[0], "访问密码不对|" + refusals[1]}));
}

// The --out file is looked at before anything connects: a folder, or a file
// in a folder that does not exist, is refused at once (not after the
// password); an existing file is said to be written over, and the run goes on.
TEST(ViewerEntry, TheOutFileIsCheckedBeforeAnySession) {
    Fakes files;
    const fs::path folder = files.folder.path / "一个 文件夹";
    ASSERT_TRUE(create_folders(folder));
    const fs::path existing = files.folder.file("视频 ñ.h264", "an earlier run's stream");
    const std::string missing_folder = path_text(files.folder.path / "没有" / "out.h264");
    const struct {
        std::string out;
        int code;
        std::vector<std::string> err;
    } cases[] = {
        {path_text(folder), 1, {"--out 要的是一个文件，而「" + path_text(folder) + "」是文件夹"}},
        {missing_folder, 1,
         {"--out 的文件「" + missing_folder + "」所在的文件夹 " + path_text(files.folder.path / "没有") + " 不存在"}},
        {path_text(existing), 0, {"--out 的文件「" + path_text(existing) + "」已存在，连上后会被覆盖"}},
        {path_text(files.folder.path / "新的.h264"), 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        Fakes f;
        if (c.code == 0) f.sessions = {{closed()}};
        EXPECT_EQ(f.run({"--connect", "10.0.0.5:47777", "--out", c.out}), c.code);
        EXPECT_EQ(f.err, c.err);
        EXPECT_EQ(f.seen.size(), c.code == 0 ? 1u : 0u);
    }
    EXPECT_EQ(read_file(existing).value(), "an earlier run's stream") << "only the session writes it";
}

// A run whose --send-file paths did not all arrive goes on to its normal end
// and then ends with 1, naming them; reconnections send only what is left.
TEST(ViewerEntry, ARunWhoseSendFilesDidNotAllArriveEndsWithOne) {
    const std::vector<std::string> args = {"--code",      "abcdefghjk",  "--send-file", "a.txt",     "--send-file",
                                           "missing.txt", "--send-file", "folder",      "--seconds", "5"};
    {
        Fakes f;
        f.sessions = {{closed(), RunStop::None, {}, {{"a.txt", true}, {"missing.txt", true}, {"folder", true}}}};
        EXPECT_EQ(f.run(args), 0);
        EXPECT_TRUE(f.err.empty());
    }
    {
        Fakes f;
        f.console = false;
        f.sessions = {{lost(3), RunStop::None, {}, {{"a.txt", true}, {"missing.txt", false}}},
                      {closed(), RunStop::None, {}, {}}};
        std::vector<std::string> reconnecting = args;
        reconnecting.emplace_back("--auto-reconnect");
        EXPECT_EQ(f.run(reconnecting), 1);
        EXPECT_EQ(f.seen.size(), 2u);  // the run was not cut short
        const std::string text = "有 2 个 --send-file 文件没有送达被控端：missing.txt、folder";
        EXPECT_EQ(f.err, std::vector<std::string>{text});
        EXPECT_EQ(*f.logged, std::vector<std::string>{"ERROR " + text});
    }
    {
        // A dialog run ends the same way, without the dialog again.
        Fakes f;
        f.answers = {ConnectAnswer{"abcdefghjk", "m3p8x2"}};
        f.sessions = {{closed(), RunStop::None, {}, {{"a.txt", false}}}};
        EXPECT_EQ(f.run({"--send-file", "a.txt"}), 1);
        EXPECT_EQ(f.err, std::vector<std::string>{"有 1 个 --send-file 文件没有送达被控端：a.txt"});
        EXPECT_EQ(f.prefills.size(), 1u);
    }
}

// A code the dialog could never connect with is refused in the dialog's own
// words, and the dialog comes again: an address points to --connect, a long
// paste is counted whole (the answer keeps only 255 units of it).
TEST(ViewerEntry, ADialogCodeThatIsNoCodeIsRefusedInTheDialogsWords) {
    Fakes f;
    f.answers = {ConnectAnswer{"192.168.1.20:47777", "k2v8q4", 18}, ConnectAnswer{std::string(255, 'a'), "", 10000},
                 ConnectAnswer{"abc", "", 3}, std::nullopt};
    EXPECT_EQ(f.run({}), 0);
    EXPECT_TRUE(f.seen.empty()) << "nothing was sent anywhere";
    const std::string address =
        "连接码框只收连接码（被控端界面上显示的 10 位码），「192.168.1.20:47777」像是地址。按地址直连请用命令行："
        "qv-viewer.exe --connect <ip:端口>";
    const std::string long_paste = "连接码不合法：连接码长度应为 10 位，框里却有 10000 个字符";
    const std::string short_code = "连接码不合法：连接码长度应为 10 位，实际 3 位";
    EXPECT_EQ(f.boxes, (std::vector<std::string>{"连接码不对|" + address, "连接码不对|" + long_paste,
                                                 "连接码不对|" + short_code}));
    EXPECT_EQ(f.err, (std::vector<std::string>{address, long_paste, short_code}));
}

TEST(ViewerEntry, CancelledOrFailedDialogEndsNormally) {
    Fakes f;
    f.answers = {std::nullopt};
    EXPECT_EQ(f.run({}), 0);
    EXPECT_EQ(f.prefills, std::vector<std::string>{""});
    EXPECT_TRUE(f.seen.empty());

    Fakes broken;
    auto services = broken.services();
    services.connect_dialog = [](const std::string&) -> std::optional<ConnectAnswer> {
        throw std::runtime_error("no window station");
    };
    EXPECT_EQ(qv::testing::run_task(viewer_async_main({"qv-viewer.exe"}, std::move(services))), 0);
    EXPECT_TRUE(broken.err.empty());
}

}  // namespace
}  // namespace qv::viewer
