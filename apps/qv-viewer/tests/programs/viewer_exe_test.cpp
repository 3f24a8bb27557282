// The real qv-viewer.exe under Wine, started from a console with its output on
// pipes: the version and help lines, the exit codes, and a run against the
// library's host side in this process (authentication with the password from
// the environment, the hint and exit code 2 when none can be had).
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "qv/auth/cred.hpp"
#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/net/auth_over_quic.hpp"
#include "qv/net/quic_endpoint.hpp"
#include "qv/signal/client.hpp"
#include "qv/testing/child_process.hpp"
#include "qv/testing/copy_without_console.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/program_test.hpp"
#include "qv/testing/temp_folder.hpp"
#include "trust/trust_store.hpp"

namespace {

using namespace std::chrono_literals;
using qv::testing::PipedProcess;

std::filesystem::path viewer_program() {
    std::wstring buffer(32768, L'\0');
    buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return std::filesystem::path(buffer).parent_path().parent_path() / L"qv-viewer.exe";
}

HWND wait_for_window(const wchar_t* window_class, DWORD process, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        for (HWND window = FindWindowExW(nullptr, nullptr, window_class, nullptr); window != nullptr;
             window = FindWindowExW(nullptr, window, window_class, nullptr)) {
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner == process) return window;
        }
        Sleep(100);
    } while (std::chrono::steady_clock::now() < until);
    return nullptr;
}

class ViewerProgram : public qv::testing::ProgramTest {
protected:
    std::unique_ptr<PipedProcess> start(std::wstring_view arguments) {
        auto process = std::make_unique<PipedProcess>(viewer_program(), arguments, DETACHED_PROCESS);
        EXPECT_TRUE(process->started()) << qv::path_text(viewer_program()) << ": " << process->start_failure();
        return process;
    }
};

TEST_F(ViewerProgram, VersionHelpAndABadAddress) {
    auto version = start(L"--connect 10.0.0.5:47777 -V");
    EXPECT_EQ(version->wait(60s), 0u);
    EXPECT_EQ(version->out(), "qv-viewer 6.0.7 (ABI v2)\r\n");

    auto help = start(L"--help");
    EXPECT_EQ(help->wait(60s), 0u);
    EXPECT_NE(help->out().find("推荐用环境变量 QV_PASSWORD"), std::string::npos) << help->out();

    // Refused at once, never left to the 5 s time-out.
    const struct {
        std::wstring_view args;
        std::string_view refusal;
    } rows[] = {
        {L"--connect 10.0.0.5",
         "--connect 需要 ip:port: 「10.0.0.5」的写法不对：要 IPv4 地址:端口（如 192.168.1.20:47777）或 localhost:端口\r\n"},
        {L"--connect 127.0.0.1:0", "--connect 需要 ip:port: 「127.0.0.1:0」的端口不对：要 1 到 65535 之间的整数\r\n"},
        {L"--connect 224.0.0.1:47777", "--connect 需要 ip:port: 224.0.0.1 是组播地址，不是哪台主机的地址\r\n"},
        {L"--connect [::1]:47777",
         "--connect 需要 ip:port: 「[::1]:47777」是 IPv6 地址：被控端只在 IPv4 上等待连接，请用它的 IPv4 地址\r\n"},
        {L"--tcp --no-server --connect 127.0.0.1:9", "--tcp 依赖信令服务器交换候选，不能和 --no-server 一起用\r\n"},
        {L"--trust-file \"\" --connect 127.0.0.1:9",
         "--trust-file 后面要跟 <路径>，但给的是空值（脚本里的变量没取到值？）\r\n"},
        {L"--password --connect 127.0.0.1:9",
         "--password 后面要跟 <密码>，但跟着的是另一个选项 --connect（--password 的值漏掉了？）\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.refusal);
        auto bad = start(row.args);
        EXPECT_EQ(bad->wait(60s), 1u);
        EXPECT_EQ(bad->err(), row.refusal);
    }
}

// What cannot run is refused in words with exit code 1, never by waiting on
// a dialog: an option without its value (a script's variable came out
// empty), a time limit that does not read, a run without a target under
// QV_NO_PROMPT.
TEST_F(ViewerProgram, RefusedOptionsAndNoDialogUnderNoPrompt) {
    auto no_address = start(L"--connect");
    EXPECT_EQ(no_address->wait(60s), 1u) << no_address->out();
    EXPECT_EQ(no_address->err(), "--connect 后面要跟 <ip:端口>，但它是最后一个参数，没有值\r\n");

    auto no_limit = start(L"--connect 127.0.0.1:9 --seconds abc");
    EXPECT_EQ(no_limit->wait(60s), 1u) << no_limit->out();
    EXPECT_EQ(no_limit->err(), "--seconds 只认不带符号的整数秒数（0 表示不限时），收到「abc」\r\n");

    qv::testing::ScopedEnv no_prompt{"QV_NO_PROMPT", "1"};
    auto no_target = start(L"");
    const auto code = no_target->wait(60s);
    ASSERT_TRUE(code) << "the viewer still runs: waiting on the dialog?";
    EXPECT_EQ(*code, 1u);
    EXPECT_TRUE(no_target->err().starts_with("没有给 --connect 或 --code，而设置了 QV_NO_PROMPT 不弹连接对话框"))
        << no_target->err();
}

// A build that pins no signalling server's certificate refuses a server named
// on the command line or in QV_SIGNAL at start, with exit code 1, rather than
// failing the TLS handshake of every connection later.
TEST_F(ViewerProgram, NamedServerRefusedWithoutPins) {
    if (auto built_in = qv::signal::built_in_signal_server(); built_in && !built_in->pins.empty()) {
        GTEST_SKIP() << "this build pins its signalling server";
    }
    const std::string refusal = "这个版本没有固定任何信令服务器的证书，不能用 --server 或 QV_SIGNAL 指定信令服务器";
    auto named = start(L"--code abcdefghjk --server 127.0.0.1:9 --seconds 2");
    EXPECT_EQ(named->wait(60s), 1u) << named->out();
    EXPECT_TRUE(named->err().starts_with(refusal + "（「127.0.0.1:9」）")) << named->err();
    EXPECT_NE(named->err().find("--connect <ip:端口> 直连"), std::string::npos) << named->err();

    qv::testing::ScopedEnv signal{"QV_SIGNAL", "127.0.0.1:9"};
    auto from_environment = start(L"--code abcdefghjk --seconds 2");
    EXPECT_EQ(from_environment->wait(60s), 1u) << from_environment->out();
    EXPECT_TRUE(from_environment->err().starts_with(refusal)) << from_environment->err();
}

// Started by a script with no console, a run bounded by --seconds that fails
// ends by itself with its failure code: the error goes to standard error and
// into the log, never into a box that would wait for someone to close it.
TEST_F(ViewerProgram, AnUnattendedFailureWithoutAConsoleExitsAndIsLogged) {
    if (!qv::testing::in_copy_without_console()) return;
    FreeConsole();  // the copy's fixture gave it one
    asio::io_context io;
    const auto nobody = asio::ip::udp::socket(io, {asio::ip::make_address_v4("127.0.0.1"), 0}).local_endpoint();
    const std::string address = "127.0.0.1:" + std::to_string(nobody.port());
    auto viewer = start(L"--seconds 2 --connect " + qv::utf8_to_wide(address));
    const auto code = viewer->wait(60s);
    ASSERT_TRUE(code) << "the viewer still runs: waiting on a box?\n" << viewer->out() << viewer->err();
    EXPECT_EQ(*code, 1u);
    const std::string failure = "直连 " + address;
    EXPECT_TRUE(viewer->err().starts_with(failure)) << viewer->err();
    const auto log = qv::read_file(home.path / "Quillvane" / "log" / "qv-viewer.log");
    ASSERT_TRUE(log) << log.error().message();
    EXPECT_NE(log->find("ERROR qv_viewer: " + failure), std::string::npos) << *log;
}

// Without a target the program asks through the connect dialog; closing it ends the program normally.
TEST_F(ViewerProgram, ClosedDialogEndsNormally) {
    auto viewer = start(L"");
    const HWND dialog = wait_for_window(L"QvConnectDlg", viewer->id(), 60s);
    ASSERT_NE(dialog, nullptr) << viewer->out() << viewer->err();
    PostMessageW(dialog, WM_CLOSE, 0, 0);
    EXPECT_EQ(viewer->wait(60s), 0u) << viewer->out() << viewer->err();
}

// A host made of the library's host side, in this process, serving one
// connection after another until the test ends; those it let in stay open
// (and silent) until the viewer ends them.
class LibraryHost {
public:
    explicit LibraryHost(std::string_view password) : guard_(asio::make_work_guard(io_)) {
        credential_ = qv::auth::derive_credential(password).value();
        auto socket = asio::ip::udp::socket(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
        endpoint_ = qv::net::make_endpoint(std::move(socket), true).value();
        thread_ = std::thread([this] { io_.run(); });
        asio::co_spawn(io_, serve(), asio::detached);
    }
    ~LibraryHost() {
        endpoint_.endpoint.close(0, "bye");
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return endpoint_.endpoint.local_endpoint().port(); }
    int accepted() const { return accepted_.load(); }
    int connections() const { return connections_.load(); }

private:
    asio::awaitable<void> serve() {
        const auto digest = qv::net::identity_fingerprint(qv::net::server_identity());
        while (true) {
            auto accepting = endpoint_.endpoint.accept();
            auto connection = co_await std::move(accepting);
            if (!connection) co_return;
            ++connections_;
            auto checking = qv::net::authenticate(*connection, qv::auth::PasswordPolicy{credential_}, limiter_, digest);
            auto outcome = co_await std::move(checking);
            if (outcome) {
                ++accepted_;
                // Held open: the viewer ends the session at its own time limit.
                held_.push_back(*connection);
            } else {
                connection->close(2, "auth failed");
            }
        }
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
    qv::net::QuicEndpoint endpoint_;
    qv::auth::Credential credential_;
    qv::auth::SharedLimiter limiter_;
    std::atomic<int> accepted_{0};
    std::atomic<int> connections_{0};
    std::vector<qv::net::Connection> held_;  // on the io thread only
};

TEST_F(ViewerProgram, AuthenticatesWithThePasswordFromTheEnvironment) {
    LibraryHost host("k7m2q9");
    const std::wstring target = L"--connect 127.0.0.1:" + std::to_wstring(host.port());
    {
        qv::testing::ScopedEnv password{"QV_PASSWORD", "k7m2q9"};
        auto viewer = start(target + L" --seconds 2");
        EXPECT_EQ(viewer->wait(90s), 0u) << viewer->out() << viewer->err();
        const std::string out = viewer->out();
        EXPECT_NE(out.find("第一次连到这台被控端。"), std::string::npos) << out;
        EXPECT_NE(out.find("访问密码：校验通过"), std::string::npos) << out;
        EXPECT_EQ(host.accepted(), 1);
        EXPECT_TRUE(std::filesystem::exists(home.path / "Quillvane" / "trust.json"));
    }
    {
        qv::testing::ScopedEnv no_prompt{"QV_NO_PROMPT", "1"};
        auto viewer = start(target + L" --seconds 2");
        EXPECT_EQ(viewer->wait(90s), 2u) << viewer->out() << viewer->err();
        EXPECT_NE(viewer->out().find("已识别这台被控端（第 2 次连接"), std::string::npos) << viewer->out();
        EXPECT_NE(viewer->err().find("被控端要求访问密码。用 --password <密码> 或环境变量 QV_PASSWORD 提供"),
                  std::string::npos)
            << viewer->err();
        EXPECT_EQ(host.accepted(), 1);
    }
    {
        // No password at hand: the prompt asks; closing it gives the hint and exit code 2.
        auto viewer = start(target + L" --seconds 2");
        const HWND prompt = wait_for_window(L"QvPromptDlg", viewer->id(), 60s);
        ASSERT_NE(prompt, nullptr) << viewer->out() << viewer->err();
        PostMessageW(prompt, WM_CLOSE, 0, 0);
        EXPECT_EQ(viewer->wait(60s), 2u) << viewer->out() << viewer->err();
        EXPECT_NE(viewer->err().find("被控端要求访问密码。"), std::string::npos) << viewer->err();
        EXPECT_EQ(host.accepted(), 1);
    }
}

// A password no host could have never leaves the viewer: the run ends with 1
// before it connects, saying what a password looks like, so that it cannot
// count towards locking the host. White space around a password (Windows'
// `set` keeps a trailing space) is not part of it.
TEST_F(ViewerProgram, APasswordNoHostCouldHaveEndsTheRunBeforeItConnects) {
    LibraryHost host("k7m2q9");
    const std::wstring target = L"--connect 127.0.0.1:" + std::to_wstring(host.port()) + L" --seconds 2";
    const std::string look = "；访问密码是 6 位小写字母或数字），没有连接被控端\r\n";
    {
        qv::testing::ScopedEnv password{"QV_PASSWORD", "K7M2Q9"};
        auto viewer = start(target);
        EXPECT_EQ(viewer->wait(60s), 1u) << viewer->out() << viewer->err();
        EXPECT_EQ(viewer->err(), "QV_PASSWORD 给的密码不可能对（只能用小写字母和数字" + look);
        EXPECT_EQ(viewer->out(), "");
    }
    {
        auto viewer = start(target + L" --password \"\"");
        EXPECT_EQ(viewer->wait(60s), 1u) << viewer->out() << viewer->err();
        EXPECT_EQ(viewer->err(), "--password 给的密码不可能对（访问密码必须是 6 位（现在是 0 位）" + look);
    }
    EXPECT_EQ(host.connections(), 0);
    {
        qv::testing::ScopedEnv password{"QV_PASSWORD", "k7m2q9 "};
        auto viewer = start(target);
        EXPECT_EQ(viewer->wait(90s), 0u) << viewer->out() << viewer->err();
        EXPECT_NE(viewer->out().find("访问密码：校验通过"), std::string::npos) << viewer->out();
        EXPECT_EQ(host.accepted(), 1);
    }
}

// A --send-file of a missing file or of a folder is reported when its turn
// comes, the session runs to its time limit, and the run then ends with 1,
// naming both: a script can tell the files never arrived.
TEST_F(ViewerProgram, ASendFileThatFailedEndsTheRunWithOne) {
    LibraryHost host("k7m2q9");
    const std::filesystem::path missing = home.path / L"没有 这个.txt";
    const std::filesystem::path folder = home.path / L"一个 文件夹";
    std::filesystem::create_directories(folder);
    qv::testing::ScopedEnv password{"QV_PASSWORD", "k7m2q9"};
    auto viewer = start(L"--connect 127.0.0.1:" + std::to_wstring(host.port()) + L" --seconds 3 --send-file \"" +
                        missing.wstring() + L"\" --send-file \"" + folder.wstring() + L"\"");
    EXPECT_EQ(viewer->wait(90s), 1u) << viewer->out() << viewer->err();
    const std::string out = viewer->out();
    EXPECT_NE(out.find("访问密码：校验通过"), std::string::npos) << out;
    EXPECT_NE(out.find("发送 " + qv::path_text(missing) + " 失败：读取 " + qv::path_text(missing) + " 失败"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("发送 " + qv::path_text(folder) + " 失败：" + qv::path_text(folder) +
                       " 不是普通文件（暂不支持整个目录）"),
              std::string::npos)
        << out;
    // The session ran to its limit: its report came before the end.
    EXPECT_NE(out.find("收到 0 帧"), std::string::npos) << out;
    EXPECT_EQ(viewer->err(), "有 2 个 --send-file 文件没有送达被控端：" + qv::path_text(missing) + "、" +
                                 qv::path_text(folder) + "\r\n");
    EXPECT_EQ(host.accepted(), 1);
}

// The --out file: a folder, or a file held so that it cannot be written, is
// refused at start, before anything connects; a name in any script is the
// name written (opened by its wide name, not through the ANSI code page); an
// existing file is written over, and the viewer says so before the session.
TEST_F(ViewerProgram, TheOutFileIsTheOneNamedAndItsFateIsSaidAtStart) {
    LibraryHost host("k7m2q9");
    const std::wstring target = L"--connect 127.0.0.1:" + std::to_wstring(host.port()) + L" --seconds 2 --out ";
    qv::testing::ScopedEnv password{"QV_PASSWORD", "k7m2q9"};

    const std::filesystem::path folder = home.path / L"一个 文件夹";
    std::filesystem::create_directories(folder);
    auto refused = start(target + L"\"" + folder.wstring() + L"\"");
    EXPECT_EQ(refused->wait(60s), 1u) << refused->out() << refused->err();
    EXPECT_EQ(refused->err(), "--out 要的是一个文件，而「" + qv::path_text(folder) + "」是文件夹\r\n");
    EXPECT_EQ(host.accepted(), 0) << "refused before the session";

    // A file another program holds without letting it be written (a player
    // showing the last run's stream) cannot be emptied: refused at start too.
    const std::filesystem::path elsewhere = home.path / L"别处";
    std::filesystem::create_directories(elsewhere);
    const std::filesystem::path held = elsewhere / L"播放中.h264";
    ASSERT_TRUE(qv::write_file_replacing(held, "being played"));
    {
        const qv::win::unique_file holder(CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(holder);
        auto busy = start(target + L"\"" + held.wstring() + L"\"");
        EXPECT_EQ(busy->wait(60s), 1u) << busy->out() << busy->err();
        EXPECT_TRUE(busy->err().starts_with("--out 的文件「" + qv::path_text(held) + "」已存在，但写不进去: "))
            << busy->err();
    }
    EXPECT_EQ(qv::read_file(held).value(), "being played");
    EXPECT_EQ(host.accepted(), 0) << "refused before the session";

    const std::filesystem::path stream = home.path / L"视频 ñ.h264";
    ASSERT_TRUE(qv::write_file_replacing(stream, "an earlier run's stream"));
    auto viewer = start(target + L"\"" + stream.wstring() + L"\"");
    EXPECT_EQ(viewer->wait(90s), 0u) << viewer->out() << viewer->err();
    EXPECT_TRUE(viewer->err().starts_with("--out 的文件「" + qv::path_text(stream) + "」已存在，连上后会被覆盖\r\n"))
        << viewer->err();
    EXPECT_NE(viewer->out().find("码流已写入 " + qv::path_text(stream)), std::string::npos) << viewer->out();
    EXPECT_EQ(host.accepted(), 1);
    // Written over (the library's host sends no picture), and no file of another name beside it.
    EXPECT_EQ(qv::read_file(stream).value(), "");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(home.path)) {
        if (entry.is_regular_file()) names.push_back(qv::path_text(entry.path().filename()));
    }
    EXPECT_EQ(names, std::vector<std::string>{"视频 ñ.h264"});
}

// A known-hosts store that did not read whole, or a later viewer's in any
// shape, never lets the password go to a host it names otherwise: without
// a window the viewer refuses (exit 1, no proof sent), naming what to do,
// and the file stays byte for byte. Accepted in the first-connection box that
// names the damage, the host is recorded and every other pin still stands.
TEST_F(ViewerProgram, ADamagedOrLaterStoreNeverGivesThePasswordToAHostItNamesOtherwise) {
    auto host = std::make_unique<LibraryHost>("k7m2q9");
    const std::string address = "127.0.0.1:" + std::to_string(host->port());
    const std::wstring target = L"--connect 127.0.0.1:" + std::to_wstring(host->port()) + L" --seconds 2";
    const std::string other(64, 'e');
    const std::string named = R"("fp":")" + other + R"(","last_addr":")" + address + R"(")";
    const std::string elsewhere = R"({"fp":")" + std::string(64, 'd') + R"(","last_code":"abcdefghjk"})";
    const std::filesystem::path store = home.path / "Quillvane" / "trust.json";
    std::filesystem::create_directories(store.parent_path());
    qv::testing::ScopedEnv password{"QV_PASSWORD", "k7m2q9"};
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"connects as text", R"({"v":1,"hosts":[{)" + named + R"(,"connects":"3"}]})"},
        {"code as a number", R"({"v":1,"hosts":[{)" + named + R"(,"last_code":123}]})"},
        {"a comma after the last entry", R"({"v":1,"hosts":[{)" + named + "}," + elsewhere + ",]}"},
        {"a key given twice", R"({"v":1,"hosts":[{)" + named + R"(}],"v":1})"},
        {"version as text", R"({"v":"1","hosts":[{)" + named + "}]}"},
        {"version as a fraction", R"({"v":1.0,"hosts":[{)" + named + "}]}"},
        {"version null", R"({"v":null,"hosts":[{)" + named + "}]}"},
        {"version 0 with hosts", R"({"v":0,"hosts":[{)" + named + "}]}"},
        {"cut before any entry", R"({"v":1,"hosts":[{"fp":")" + other.substr(0, 20)},
        {"a later version", R"({"v":2,"hosts":[{)" + named + "}]}"},
        {"a later version in another shape", R"({"v":2,"hosts":{"office":{)" + named + "}}}"},
    };
    {
        qv::testing::ScopedEnv no_prompt{"QV_NO_PROMPT", "1"};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(qv::write_file_replacing(store, c.text));
            auto viewer = start(target);
            EXPECT_EQ(viewer->wait(90s), 1u) << viewer->out() << viewer->err();
            const std::string err = viewer->err();
            EXPECT_NE(err.find("拒绝连接（没有发出访问密码）"), std::string::npos) << err;
            EXPECT_NE(err.find("--pin-fp"), std::string::npos) << err;
            EXPECT_NE(err.find(qv::path_text(store)), std::string::npos) << "names the file: " << err;
            EXPECT_EQ(host->accepted(), 0) << "the password went out";
            EXPECT_EQ(qv::read_file(store).value_or("(missing)"), c.text) << "changed";
            EXPECT_FALSE(std::filesystem::exists(store.parent_path() / "trust.json.corrupt"));
        }
    }

    // A pin on another address and one by code, behind a comma too many: the
    // host is named nowhere, so the first-connection box names the damage.
    const std::string damaged =
        R"({"v":1,"hosts":[{"fp":")" + other + R"(","last_addr":"127.0.0.1:9"},)" + elsewhere + ",]}";
    ASSERT_TRUE(qv::write_file_replacing(store, damaged));
    // A host of its own: the one above serves its connections one after
    // another, each refused one until its wait for a proof ends.
    host = std::make_unique<LibraryHost>("k7m2q9");
    auto viewer = start(L"--connect 127.0.0.1:" + std::to_wstring(host->port()) + L" --seconds 2 --window");
    const HWND box = wait_for_window(L"#32770", viewer->id(), 60s);
    ASSERT_NE(box, nullptr) << "no first-connection box within 60 s: " << viewer->out() << viewer->err();
    EXPECT_EQ(host->accepted(), 0) << "the password went out before the box was answered";
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(viewer->wait(90s), 0u) << viewer->out() << viewer->err();
    EXPECT_EQ(host->accepted(), 1);
    EXPECT_NE(viewer->out().find("第一次连到这台被控端？已知被控端列表损坏了"), std::string::npos) << viewer->out();
    EXPECT_EQ(qv::read_file(store.parent_path() / "trust.json.corrupt").value_or("(missing)"), damaged);
    auto after = qv::viewer::load_trust_store(store, [](std::string_view) {});
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->is_damaged());
    std::vector<std::string> fps;
    for (const auto& entry : after->hosts) fps.push_back(entry.fp);
    EXPECT_EQ(fps, (std::vector<std::string>{
                       other, std::string(64, 'd'),
                       qv::viewer::fingerprint_hex(qv::net::identity_fingerprint(qv::net::server_identity()))}));
    EXPECT_EQ(after->hosts[0].last_addr, "127.0.0.1:9");
    EXPECT_EQ(after->hosts[1].last_code, "abcdefghjk");
}

}  // namespace
