// The real qv-host.exe under Wine: it starts from a console (also on a
// Windows without Media Foundation) and prints its lines there, makes its
// tray window and main window, stays single, refuses options that can never
// work before anything else, hands over to --takeover, ends at its run-time
// limit, writes and removes the Run value of autostart, says its errors where
// a script sent its output, and names a UDP port another program holds.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"
#include "qv/signal/client.hpp"
#include "qv/testing/child_process.hpp"
#include "qv/testing/copy_without_console.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/program_test.hpp"
#include "qv/testing/temp_folder.hpp"
#include "qv/testing/window_picture.hpp"

namespace {

using namespace std::chrono_literals;
using qv::testing::PipedProcess;

std::filesystem::path test_program() {
    std::wstring buffer(32768, L'\0');
    buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return buffer;
}

std::filesystem::path test_folder() { return test_program().parent_path(); }

std::filesystem::path host_program() { return test_folder().parent_path() / L"qv-host.exe"; }

HWND wait_for_window(const wchar_t* window_class, std::chrono::milliseconds limit, HWND other_than = nullptr) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        for (HWND window = FindWindowExW(nullptr, nullptr, window_class, nullptr); window != nullptr;
             window = FindWindowExW(nullptr, window, window_class, nullptr)) {
            if (window != other_than) return window;
        }
        Sleep(100);
    } while (std::chrono::steady_clock::now() < until);
    return nullptr;
}

// The texts of a window's controls, in the order they were made.
std::vector<std::string> control_texts(HWND window) {
    std::vector<std::string> texts;
    EnumChildWindows(
        window,
        [](HWND control, LPARAM found) -> BOOL {
            std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
            text.resize(static_cast<std::size_t>(GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
            reinterpret_cast<std::vector<std::string>*>(found)->push_back(qv::wide_to_utf8(text));
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&texts));
    return texts;
}

DWORD window_process(HWND window) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    return process;
}

std::optional<std::wstring> run_value() {
    wchar_t data[2048] = {};
    DWORD size = sizeof(data);
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"Quillvane2Host",
                     RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(data);
}

class HostProgram : public qv::testing::ProgramTest {
protected:
    std::unique_ptr<PipedProcess> start(std::wstring_view arguments) {
        auto process = std::make_unique<PipedProcess>(host_program(), arguments, DETACHED_PROCESS);
        EXPECT_TRUE(process->started()) << qv::path_text(host_program()) << ": " << process->start_failure();
        return process;
    }
    std::filesystem::path data(std::string_view name) const {
        return home.path / "Quillvane" / qv::path_from_utf8(name);
    }
};

TEST_F(HostProgram, VersionExitsZero) {
    auto host = start(L"--version");
    EXPECT_EQ(host->wait(60s), 0u);
    EXPECT_EQ(host->out(), "qv-host 6.0.7 (ABI v2)\r\n") << "standard output in text mode";
    EXPECT_FALSE(std::filesystem::exists(data("code.txt")));
}

// A Windows without Media Foundation (an N edition without the Media Feature
// Pack) still starts the host: the kernel looks for it only at run time.
TEST_F(HostProgram, StartsWithoutMediaFoundation) {
    const qv::testing::WithoutMediaFoundation no_media_foundation(L"qv-host.exe");
    auto host = start(L"--fingerprint");
    EXPECT_EQ(host->wait(60s), 0u) << host->out() << host->err();
    EXPECT_NE(host->out().find("被控端身份指纹："), std::string::npos) << host->out() << host->err();
}

// A run killed while it had Media Foundation switched off leaves the switch in
// the prefix, where every later program would run without it: a test program
// that starts the programs removes it before its first test.
TEST_F(HostProgram, ASwitchLeftByAKilledRunIsGoneWhenATestProgramStarts) {
    // Switched off as a killed run leaves it (and removed again at the end).
    const qv::testing::WithoutMediaFoundation host_left(L"qv-host.exe");
    const qv::testing::WithoutMediaFoundation viewer_left(L"qv-viewer.exe");
    PipedProcess copy(test_program(), L"--gtest_filter=HostProgram.VersionExitsZero", DETACHED_PROCESS);
    ASSERT_TRUE(copy.started()) << copy.start_failure();
    ASSERT_EQ(copy.wait(120s), 0u) << copy.out() << copy.err();
    for (const wchar_t* program : qv::testing::programs_without_media_foundation) {
        EXPECT_NE(RegGetValueW(HKEY_CURRENT_USER, qv::testing::dll_overrides_key(program).c_str(), L"mfplat",
                               RRF_RT_REG_SZ, nullptr, nullptr, nullptr),
                  ERROR_SUCCESS)
            << qv::wide_to_utf8(program);
    }
}

TEST_F(HostProgram, ServesAloneShowsItsWindowsAndHandsOver) {
    auto first = start(L"--no-elevate --show-code --seconds 300");
    ASSERT_TRUE(first->wait_for_out("连接码：", 90s)) << first->out() << first->err();
    // The password is made last, right before serving.
    EXPECT_TRUE(first->wait_for_out("访问密码：已自动生成 ", 90s)) << first->out() << first->err();
    const std::string out = first->out();
    EXPECT_NE(out.find("首次运行：已生成被控端身份"), std::string::npos) << out;

    const HWND tray = wait_for_window(L"QuillvaneTray", 30s);
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(window_process(tray), first->id());

    // --show-code opens the main window: a picture for people, and a few pixels checked.
    const HWND main = wait_for_window(L"QuillvaneHostMain", 30s);
    ASSERT_NE(main, nullptr);
    Sleep(500);
    const qv::testing::Picture picture = qv::testing::capture_window_surface(main);
    ASSERT_FALSE(picture.pixels.empty());
    std::filesystem::create_directories(test_folder() / "host-pictures");
    EXPECT_TRUE(qv::testing::write_png(picture, test_folder() / "host-pictures" / "main-window.png"));
    RECT frame{};
    GetWindowRect(main, &frame);
    POINT client{0, 0};
    ClientToScreen(main, &client);
    const int dx = client.x - frame.left;
    const int dy = client.y - frame.top;
    RECT inside{};
    GetClientRect(main, &inside);
    EXPECT_EQ(inside.right, 470);
    EXPECT_EQ(inside.bottom, 326);
    EXPECT_EQ(picture.at(dx + 5, dy + 5), 0xF2F3F5u) << "window background";
    EXPECT_EQ(picture.at(dx + 26, dy + 190), 0xFFFFFFu) << "the card";
    int dark = 0;
    for (int y = 46; y < 102; ++y) {
        for (int x = 36; x < 434; ++x) {
            if ((picture.at(dx + x, dy + y) & 0xFF) < 0x60) ++dark;
        }
    }
    EXPECT_GT(dark, 200) << "the code in large type";

    // The fingerprint the viewer's first-connection box asks to compare is on
    // the card, as the console printed it (the box prints the same text).
    const std::string printed_prefix = "被控端身份指纹：";
    const std::size_t printed_at = out.find(printed_prefix);
    ASSERT_NE(printed_at, std::string::npos) << out;
    const std::string printed =
        out.substr(printed_at + printed_prefix.size(), out.find("\r\n", printed_at) - printed_at - printed_prefix.size());
    ASSERT_EQ(printed.size(), 67u) << printed;
    const std::vector<std::string> texts = control_texts(main);
    const auto shown = std::ranges::find_if(texts, [&](const std::string& text) {
        std::string joined = text;
        std::erase(joined, '\r');
        std::erase(joined, '\n');
        return joined == printed && text != printed;
    });
    EXPECT_NE(shown, texts.end()) << "no control shows " << printed << " on two lines";
    EXPECT_NE(std::ranges::find(texts, "身份指纹（对方第一次连接时核对，须完全一致）"), texts.end());

    // A second start leaves the first alone and says so on the console.
    auto second = start(L"--no-elevate");
    EXPECT_EQ(second->wait(60s), 0u);
    EXPECT_NE(second->err().find("已经有一个被控端在运行（托盘里那个）。这个实例退出。"), std::string::npos)
        << second->err();
    EXPECT_EQ(second->out().find("连接码："), std::string::npos);
    EXPECT_FALSE(first->wait(0ms).has_value());

    // An option that can never work is refused first: code 1, not the report
    // that a host runs with code 0, and no elevation prompt.
    for (const wchar_t* refused : {L"--kbps 20", L"--tcp --no-server"}) {
        auto again = start(refused);
        EXPECT_EQ(again->wait(60s), 1u) << qv::wide_to_utf8(refused) << again->err();
        EXPECT_EQ(again->err().find("已经有一个被控端在运行"), std::string::npos) << again->err();
    }
    EXPECT_FALSE(first->wait(0ms).has_value());

    // --takeover closes the first through its tray window and serves in its place.
    auto third = start(L"--takeover --seconds 300");
    EXPECT_EQ(first->wait(40s), 0u);
    ASSERT_TRUE(third->wait_for_out("连接码：", 60s)) << third->out() << third->err();
    EXPECT_NE(third->out().find("访问密码：已启用"), std::string::npos) << third->out();
    const HWND third_tray = wait_for_window(L"QuillvaneTray", 30s);
    ASSERT_NE(third_tray, nullptr);
    EXPECT_EQ(window_process(third_tray), third->id());

    // Its tray's close ends it normally.
    PostMessageW(third_tray, WM_CLOSE, 0, 0);
    EXPECT_EQ(third->wait(30s), 0u);

    const auto log = qv::read_file(data("log/connections.log"));
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("  启动  连接码 "), std::string::npos) << *log;
}

// Files as a user may leave them, each handled and said as it is: no
// identity when --reset-identity asks for a new one (nothing to keep, so it
// is simply made; MinGW's own rename calls the missing file an input/output
// error), and a log folder that cannot be written (a file in its place),
// said once on standard error while the host runs on.
TEST_F(HostProgram, FilesAsTheUserLeftThemAreHandledAndToldTrue) {
    auto reset = start(L"--reset-identity");
    EXPECT_EQ(reset->wait(60s), 0u) << reset->out() << reset->err();
    EXPECT_TRUE(std::filesystem::exists(data("identity.json")));
    EXPECT_TRUE(reset->out().starts_with("已生成新身份：" + qv::path_text(data("identity.json")))) << reset->out();
    EXPECT_EQ(reset->err().find("备份旧身份失败"), std::string::npos) << reset->err();

    ASSERT_TRUE(qv::write_file_replacing(data("log"), "a file where the log folder should be"));
    auto host = start(L"--no-elevate --seconds 3");
    EXPECT_EQ(host->wait(90s), 0u) << host->out() << host->err();
    const std::string err = host->err();
    const std::string said = "日志写不进 " + qv::path_text(data("log") / "qv-host.log") + "（";
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(err.find(said), err.rfind(said)) << "said once: " << err;
}

TEST_F(HostProgram, RunTimeLimitEndsIt) {
    auto host = start(L"--no-elevate --seconds 3");
    EXPECT_EQ(host->wait(90s), 0u) << host->out() << host->err();
    EXPECT_EQ(wait_for_window(L"QuillvaneTray", 0ms), nullptr);
}

TEST_F(HostProgram, BadOptionsEndWithCodeOneOnTheConsole) {
    const struct {
        std::wstring_view args;
        std::string_view refusal;
    } rows[] = {
        {L"--kbps 20", "--kbps 要在 100 到 1000000 之间（收到 20）"},
        {L"--kbps 3000000", "--kbps 要在 100 到 1000000 之间（收到 3000000）"},
        {L"--listen -1", "--listen 的值「-1」不是可用的端口"},
        {L"--listen 99999999999", "--listen 的值「99999999999」不是可用的端口"},
        {L"--auth-file --set-password k7m2q9", "--auth-file 后面要跟 <密码文件的路径>，但跟着的是另一个选项 --set-password"},
        {L"--auth-file \"\" --set-password k7m2q9", "--auth-file 后面要跟 <密码文件的路径>，但给的是空值"},
        {L"--set-password k7m2q9 --clear-password", "--set-password 和 --clear-password 不能一起用"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.refusal);
        auto host = start(std::wstring(L"--no-elevate ") + std::wstring(row.args));
        EXPECT_EQ(host->wait(90s), 1u) << host->out();
        EXPECT_TRUE(host->err().starts_with(row.refusal)) << host->err();
    }
    EXPECT_FALSE(qv::fs::exists("--set-password")) << "a file named after an option";
}

// A build that pins no signalling server's certificate refuses a server named
// on the command line at start, with exit code 1 and why on the console.
TEST_F(HostProgram, NamedServerRefusedWithoutPins) {
    if (auto built_in = qv::signal::built_in_signal_server(); built_in && !built_in->pins.empty()) {
        GTEST_SKIP() << "this build pins its signalling server";
    }
    auto host = start(L"--no-elevate --server 127.0.0.1:9 --seconds 60");
    EXPECT_EQ(host->wait(90s), 1u) << host->out();
    EXPECT_NE(
        host->err().find(
            "这个版本没有固定任何信令服务器的证书，不能用 --server 或 QV_SIGNAL 指定信令服务器（「127.0.0.1:9」）"),
        std::string::npos)
        << host->err();
    EXPECT_NE(host->err().find("--no-server"), std::string::npos) << host->err();
}

// Started by a script with no console and its output sent to a file or a
// pipe (a scheduled task), what ends the start is written there and the host
// ends with 1: no box waits for someone who never sees it.
TEST_F(HostProgram, WithoutAConsoleItsErrorsGoWhereItsOutputGoes) {
    if (!qv::testing::in_copy_without_console()) return;
    FreeConsole();  // the copy's fixture gave it one
    const struct {
        const wchar_t* arguments;
        std::string_view error;
    } cases[] = {
        {L"--no-elevate --listen 0 --seconds 30", "--listen 的值「0」不是可用的端口"},
        {L"--no-elevate --kbps 50 --seconds 30", "--kbps 要在 100 到 1000000 之间（收到 50）"},
        {L"--no-elevate --tcp --no-server --seconds 30", "--tcp 依赖信令服务器交换候选"},
        {L"--no-elevate --seconds abc", "--seconds 的值「abc」不是秒数"},
        {L"--set-password", "--set-password 后面要跟 <新的访问密码>，但它是最后一个参数"},
        {L"--no-elevate --no-server --seconds 30", "读取连接码文件失败"},
    };
    ASSERT_TRUE(qv::create_folders(data("code.txt")));  // a folder in its place
    for (const auto& c : cases) {
        SCOPED_TRACE(qv::wide_to_utf8(c.arguments));
        auto host = start(c.arguments);
        const auto code = host->wait(60s);
        ASSERT_TRUE(code) << "the host still runs: waiting on a box?\n" << host->out() << host->err();
        EXPECT_EQ(*code, 1u) << host->out() << host->err();
        EXPECT_NE(host->err().find(c.error), std::string::npos) << host->err();
    }
    EXPECT_EQ(wait_for_window(L"QuillvaneTray", 0ms), nullptr);
}

// Another program holds the UDP port: the host says so once, naming the
// port and --listen, tries again quietly, and a run that never got its port
// ends with 1 at its time limit (one that listened ends with 0).
TEST_F(HostProgram, APortAnotherProgramHoldsIsNamedOnceAndTheRunEndsWithOne) {
    asio::io_context io;
    const asio::ip::udp::socket holder(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    const std::uint16_t port = holder.local_endpoint().port();
    auto host = start(L"--no-elevate --no-server --listen " + std::to_wstring(port) + L" --seconds 8");
    EXPECT_TRUE(host->ends_with(1, 90s));
    const std::string err = host->err();
    const std::string told = fmt::format("UDP 端口 {} 已被别的程序占用", port);
    const auto first = err.find(told);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(told, first + 1), std::string::npos) << "said once: " << err;
    EXPECT_NE(err.find("--listen <端口>"), std::string::npos) << err;
    EXPECT_NE(err.find(fmt::format("UDP 端口 {} 一直被别的程序占用", port)), std::string::npos) << err;
    EXPECT_EQ(err.find("建立通道失败"), std::string::npos) << err;
    EXPECT_EQ(host->out().find("等待控制端连接"), std::string::npos) << host->out();
}

TEST_F(HostProgram, AutostartWritesAndRemovesTheRunValue) {
    // No elevation prompt here: the setting says it was refused before.
    ASSERT_TRUE(qv::create_folders(data("")));
    ASSERT_TRUE(qv::write_file_replacing(data("settings.ini"), "elevate=no\n"));
    auto install = start(L"--install-startup --fps 30 --listen 5000 --auth-file \"C:\\my data\\a.json\"");
    EXPECT_EQ(install->wait(90s), 0u);
    EXPECT_NE(install->out().find("开机自启：已注册"), std::string::npos) << install->out() << install->err();
    // Wine's schtasks cannot make a log-on task, so the Run value carries it.
    const auto value = run_value();
    ASSERT_TRUE(value);
    const std::string line = qv::wide_to_utf8(*value);
    EXPECT_TRUE(line.starts_with("\"")) << line;
    EXPECT_TRUE(line.ends_with("qv-host.exe\" --autostart --fps 30 --auth-file \"C:\\my data\\a.json\"")) << line;

    auto uninstall = start(L"--uninstall-startup");
    EXPECT_EQ(uninstall->wait(90s), 0u);
    EXPECT_NE(uninstall->out().find("开机自启：已移除"), std::string::npos) << uninstall->out();
    EXPECT_FALSE(run_value());

    // Nothing left to remove: a failure, with code 1.
    auto again = start(L"--uninstall-startup");
    EXPECT_EQ(again->wait(90s), 1u);
    EXPECT_NE(again->err().find("开机自启：移除失败（本来就没注册？）"), std::string::npos)
        << again->out() << again->err();
}

// An empty QV_SIGNAL names no server: a build without one falls back to the
// local network instead of retrying a server named "" every second.
TEST_F(HostProgram, EmptySignalVariableNamesNoServer) {
    if (qv::signal::built_in_signal_server()) GTEST_SKIP() << "this build names a signalling server";
    qv::testing::ScopedEnv empty{"QV_SIGNAL", ""};
    auto host = start(L"--no-elevate --seconds 8");
    EXPECT_EQ(host->wait(90s), 0u) << host->out() << host->err();
    EXPECT_NE(host->out().find("本次退回纯局域网"), std::string::npos) << host->out() << host->err();
    EXPECT_EQ(host->err().find("信令建连失败"), std::string::npos) << host->err();
}

// The variables the real program reads: values it cannot use are each named
// once at start with what runs instead, a blank one counts as unset, and the
// run goes on.
TEST_F(HostProgram, VariablesItCannotUseAreNamedOnceAndTheRunGoesOn) {
    qv::testing::ScopedEnv port_base{"QV_TCP_PORT_BASE", "48x20"};
    qv::testing::ScopedEnv drop_rate{"QV_DROP_RATE", " 2 "};
    qv::testing::ScopedEnv chunk{"QV_FRAG_CHUNK", "big"};
    qv::testing::ScopedEnv encoder{"QV_ENCODER", "  "};
    auto host = start(L"--no-elevate --seconds 3");
    EXPECT_EQ(host->wait(90s), 0u) << host->out() << host->err();
    const std::string err = host->err();
    for (const std::string_view note : {
             "环境变量 QV_TCP_PORT_BASE 的值「48x20」不是 1 到 65535 之间的端口，TCP 打洞改从默认的 48220 端口开始",
             "环境变量 QV_FRAG_CHUNK 的值「big」不是整数，视频分片按连接能带的大小切",
             "环境变量 QV_DROP_RATE 的值「2」不在 0 到 0.5 之间，按 0.5 模拟丢包",
         }) {
        const auto at = err.find(note);
        EXPECT_NE(at, std::string::npos) << note << "\n" << err;
        if (at != std::string::npos) EXPECT_EQ(err.find(note, at + 1), std::string::npos) << "said twice: " << note;
    }
    EXPECT_EQ(err.find("QV_ENCODER"), std::string::npos) << err;
}

}  // namespace
