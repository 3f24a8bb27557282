// The start-up order of run_host with recorded services: the one-shot
// commands and the other early ends, and what a full start leaves for the
// controller loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "fake_kernel.hpp"
#include "host_recorder.hpp"
#include "main/entry.hpp"
#include "main/startup.hpp"
#include "qv/auth/cred.hpp"
#include "qv/auth/crypto.hpp"
#include "qv/signal/client.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/run_task.hpp"
#include "qv/testing/temp_folder.hpp"
#include "qv/winui/build_check.hpp"
#include "reach/session.hpp"
#include "system/relaunch_environment.hpp"

namespace qv::host {
namespace {

using testing::HostRecorder;
using ::testing::ElementsAre;

// Runs run_host in this process against a temporary data folder, the shared fake kernel and a
// recorder. Files and the log live as long as the test, while the recorder is cleared between
// runs, so a second run in the same test sees what the first one left on disk.
class StartupTest : public ::testing::Test {
protected:
    // Declared before appdata, whose initializer reads its path; members are destroyed in reverse,
    // so the variable's scope ends while the folder object still exists.
    qv::testing::TempFolder home;
    qv::testing::ScopedEnv appdata{"APPDATA", path_text(home.path)};
    // A server named in the environment the tests are started from must not reach them; tests that
    // want one open a scope of their own.
    qv::testing::ScopedEnv signal{"QV_SIGNAL", std::nullopt};
    HostRecorder recorder;

    // The fake kernel is one object shared by the tests in this process, so a status or a call
    // left by an earlier test would show up here.
    void SetUp() override { qv::host::testing::fake_kernel().reset(); }

    // An empty name gives the data folder itself, which is how tests list or create it.
    fs::path data(std::string_view name) const { return home.path / "Quillvane" / path_from_utf8(name); }
    fs::path auth_file() const { return data("auth.json"); }
    fs::path code_file() const { return data("code.txt"); }
    fs::path identity_file() const { return data("identity.json"); }

    // Puts the program name in front, as a real command line has it, so tests write just the
    // options. The services are built afresh from the recorder here, so the script has to be
    // complete before the call. A refused start comes back as an error in the Result, which is
    // different from a run that ends with exit code 1.
    Result<int> run(Args args) {
        args.insert(args.begin(), "qv-host.exe");
        return qv::testing::run_task(run_host(std::move(args), recorder.services()));
    }
    // Compares whole entries, so a call recorded with its argument has to be asked for in full,
    // such as "sleep 300".
    bool has_call(std::string_view name) const {
        return std::find(recorder.calls.begin(), recorder.calls.end(), name) != recorder.calls.end();
    }
    std::string all_out() const {
        std::string text;
        for (const auto& line : recorder.out) text += line + "\n";
        return text;
    }
    void store_password(std::string_view password) {
        // A failed assertion leaves just this helper and the calling test goes on, so such a test
        // can report further failures that follow from this one.
        ASSERT_TRUE(auth::save_credential(auth_file(), *auth::derive_credential(password)));
    }
};

TEST_F(StartupTest, VersionAnywhereWritesOnlyTheVersionLine) {
    // The third row also carries a valid --set-password: the version must win and the password
    // must not be stored, which the file checks after the loop prove.
    for (const Args& args : {Args{"-V"}, Args{"--no-elevate", "--version"}, Args{"--set-password", "k3m9x2", "-V"}}) {
        // Puts the default answers back and empties the lists, so the exact comparisons below see
        // one run.
        recorder = {};
        ASSERT_EQ(run(args), 0);
        EXPECT_THAT(recorder.out, ElementsAre("qv-host 6.0.7 (ABI v2)"));
        EXPECT_TRUE(recorder.err.empty());
        // Not even the check for a running host is made, so the version can be asked while one is
        // running.
        EXPECT_TRUE(recorder.calls.empty());
    }
    EXPECT_FALSE(fs::exists(auth_file()));
    EXPECT_FALSE(fs::exists(identity_file()));
    EXPECT_FALSE(fs::exists(code_file()));
    EXPECT_TRUE(qv::host::testing::fake_kernel().calls.empty());
}

// As given, or with the white space a console's `set` or a copy keeps: the
// password stored is the one a viewer's user then types.
TEST_F(StartupTest, SetPasswordStoresItAndNeverPrintsIt) {
    for (const char* given : {"k3m9x2", " k3m9x2\t"}) {
        SCOPED_TRACE(given);
        recorder = {};
        ASSERT_EQ(run({"--set-password", given}), 0);
        EXPECT_THAT(recorder.out, ElementsAre("访问密码已设置：" + path_text(auth_file())));
        // Reading gives a Result around an optional, which keeps a file that cannot be read apart
        // from one that does not exist.
        const auto credential = auth::load_credential(auth_file()).value();
        ASSERT_TRUE(credential.has_value());
        std::array<std::uint8_t, 32> verifier{};
        // Derives the verifier again from the trimmed password with the stored salt and iteration
        // count. A match in the second round proves that the space and the tab were removed before
        // the password was stored.
        auth::pbkdf2_sha256("k3m9x2", credential->salt, credential->iters, verifier);
        EXPECT_EQ(verifier, credential->verifier);
        // The command ends before start-up reaches the step that creates an identity.
        EXPECT_FALSE(fs::exists(identity_file()));
    }
}

// A password the policy turns down is an exit code of 1 with a line on standard error, not an
// error in the Result, and the old password must go on working.
TEST_F(StartupTest, SetPasswordRefusedByThePolicyExitsOneAndKeepsTheFile) {
    store_password("k3m9x2");
    const auto before = read_file(auth_file()).value();
    ASSERT_EQ(run({"--set-password", "aaaaaa"}), 1);
    ASSERT_EQ(recorder.err.size(), 1u);
    EXPECT_TRUE(recorder.err[0].starts_with("设置访问密码失败：")) << recorder.err[0];
    // Longer than the label alone, so a reason follows it; the wording of the reason is left open.
    EXPECT_GT(recorder.err[0].size(), std::string("设置访问密码失败：").size());
    EXPECT_EQ(read_file(auth_file()).value(), before);
}

TEST_F(StartupTest, ClearPasswordTwice) {
    store_password("k3m9x2");
    ASSERT_EQ(run({"--clear-password"}), 0);
    EXPECT_FALSE(fs::exists(auth_file()));
    recorder = {};
    // With no file left the command still succeeds, but says that there was nothing to clear.
    ASSERT_EQ(run({"--clear-password"}), 0);
    EXPECT_THAT(recorder.out, ElementsAre("本来就没有设置访问密码"));
}

TEST_F(StartupTest, AuthFileOptionNamesTheCredentialFile) {
    // The test does not create the parent folder, so storing the password has to make it.
    const fs::path other = home.path / "别处" / "pw.json";
    ASSERT_EQ(run({"--auth-file", path_text(other), "--set-password", "k3m9x2"}), 0);
    EXPECT_TRUE(fs::exists(other));
    // The default file must stay absent, or the password would have been stored in two places.
    EXPECT_FALSE(fs::exists(auth_file()));
}

TEST_F(StartupTest, FingerprintCreatesTheIdentityAndEnds) {
    ASSERT_EQ(run({"--fingerprint"}), 0);
    ASSERT_EQ(recorder.out.size(), 2u);
    EXPECT_EQ(recorder.out[0], "首次运行：已生成被控端身份（" + path_text(identity_file()) + "）");
    EXPECT_TRUE(recorder.out[1].starts_with("被控端身份指纹：")) << recorder.out[1];
    // Sizes are counted in bytes and the label is not ASCII, so its length is measured rather than
    // written as a number; 67 bytes of fingerprint follow it.
    EXPECT_EQ(recorder.out[1].size(), std::string("被控端身份指纹：").size() + 67);
    EXPECT_TRUE(fs::exists(identity_file()));
    // Asks for the fingerprint without looking for a running host, elevating or taking the
    // instance mutex, so it also works beside a running host.
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_FALSE(fs::exists(auth_file()));

    recorder = {};
    ASSERT_EQ(run({"--fingerprint"}), 0);
    // The line about a newly made identity is gone, which leaves the fingerprint line by itself.
    ASSERT_EQ(recorder.out.size(), 1u) << "a second start reuses the identity";
}

TEST_F(StartupTest, ResetIdentityKeepsEveryEarlierBackup) {
    ASSERT_EQ(run({"--reset-identity"}), 0);
    ASSERT_EQ(recorder.out.size(), 3u) << "no backup line without an old identity";
    EXPECT_EQ(recorder.out[0], "已生成新身份：" + path_text(identity_file()));
    EXPECT_TRUE(recorder.out[1].starts_with("新的身份指纹："));
    EXPECT_EQ(recorder.out[2], "注意：控制端会把这台机器当成一台新机器（需要重新确认指纹）。");

    // Two resets within the same second leave two backups.
    const auto first = read_file(identity_file()).value();
    // This reset replaces the first identity and so makes the first backup; the reset before it
    // had nothing to back up.
    recorder = {};
    ASSERT_EQ(run({"--reset-identity"}), 0);
    const auto second = read_file(identity_file()).value();
    recorder = {};
    ASSERT_EQ(run({"--reset-identity"}), 0);
    std::vector<std::string> backups;
    for (const auto& entry : fs::directory_iterator(data(""))) {
        const std::string name = path_text(entry.path().filename());
        // Names carry a suffix after this prefix, so the backups are recognised by the prefix and
        // told apart by their contents.
        if (name.starts_with("identity.json.bak-")) backups.push_back(read_file(entry.path()).value());
    }
    // Three resets give two backups: the first and the second identity, while the third is the one
    // in use. A backup name that was reused would leave one here, and one of the two searches
    // below would fail.
    ASSERT_EQ(backups.size(), 2u);
    EXPECT_NE(std::find(backups.begin(), backups.end(), first), backups.end());
    EXPECT_NE(std::find(backups.begin(), backups.end(), second), backups.end());
    // With an old identity present the backup line comes first and the others move down by one.
    EXPECT_TRUE(recorder.out[0].starts_with("旧身份已留底：")) << recorder.out[0];
}

TEST_F(StartupTest, AutostartCommandHandsOverToAnElevatedCopyWithoutMakingAPassword) {
    // The recorder is not elevated by default, so the command goes to an elevated copy, which here
    // ends with success.
    recorder.elevated_copy = {winui::WaitedCopy::State::ended, 0};
    ASSERT_EQ(run({"--install-startup", "--fps", "30"}), 0);
    ASSERT_EQ(recorder.waited_for.size(), 1u);
    // The copy gets the user's arguments without the program name, and --fps stays with the
    // command because the copy does the registering.
    EXPECT_EQ(recorder.waited_for[0], (Args{"--install-startup", "--fps", "30"}));
    EXPECT_FALSE(has_call("install_autostart"));
    EXPECT_FALSE(has_call("relaunch_host_elevated"));
    EXPECT_FALSE(fs::exists(auth_file())) << "the instance that hands over makes no password";
    EXPECT_TRUE(recorder.generated.empty());
}

// The elevated copy has no console: the instance that started it waits for
// it, says what came of it and ends with its exit code; a copy that has not
// ended within the wait's limit is given up on, with exit code 1.
TEST_F(StartupTest, AutostartCommandEndsWithTheElevatedCopysCode) {
    using State = winui::WaitedCopy::State;
    // The failure lines point the user to this file, so the expected texts need the path of this
    // test's own data folder.
    const std::string log = path_text(data("log") / "qv-host.log");
    struct Case {
        Args args;
        winui::WaitedCopy copy;
        int exit;
        std::vector<std::string> out, err;
    };
    // A copy that ended passes its exit code through, 3 as well as 1. One that is still running
    // has no code to pass, and the instance ends with 1.
    const Case cases[] = {
        {{"--install-startup"}, {State::ended, 0}, 0, {"开机自启：已注册"}, {}},
        {{"--uninstall-startup"}, {State::ended, 0}, 0, {"开机自启：已移除"}, {}},
        {{"--install-startup"},
         {State::ended, 1},
         1,
         {},
         {"开机自启：管理员权限的副本没有办成（退出码 1），原因见日志 " + log}},
        {{"--uninstall-startup"},
         {State::ended, 3},
         3,
         {},
         {"开机自启：管理员权限的副本没有办成（退出码 3），原因见日志 " + log}},
        {{"--install-startup"},
         {State::still_running},
         1,
         {},
         {"开机自启：管理员权限的副本 2 分钟内没有结束（也许在等人关掉它的提示框），不再等它；它做了什么见日志 " +
          log}},
    };
    for (const Case& c : cases) {
        recorder = {};
        recorder.elevated_copy = c.copy;
        ASSERT_EQ(run(c.args), c.exit) << c.args[0];
        EXPECT_TRUE(recorder.out.size() >= c.out.size());
        // Takes as many lines from the end as the row expects, since a run may print others first,
        // such as the one about a new identity. A row that expects no output compares two empty
        // lists and so says nothing about what was printed.
        const std::vector<std::string> last_out(recorder.out.end() - static_cast<std::ptrdiff_t>(c.out.size()),
                                                recorder.out.end());
        EXPECT_EQ(last_out, c.out);
        EXPECT_EQ(recorder.err, c.err);
        // Whatever came of the copy, this instance must not carry out the command a second time
        // with fewer rights.
        EXPECT_FALSE(has_call("install_autostart") || has_call("uninstall_autostart"));
    }
}

TEST_F(StartupTest, AutostartCommandRunsUnelevatedWhenTheRelaunchFails) {
    // The default answer is a copy that did not start, which is the case that falls back to doing
    // the work here.
    ASSERT_EQ(run({"--install-startup", "--fps", "30", "--listen", "5000", "--no-skip"}), 0);
    EXPECT_THAT(recorder.err, ElementsAre("未获得管理员权限：开机自启只能退回注册表方式（开机时会弹一次 UAC）"));
    ASSERT_EQ(recorder.installed.size(), 1u);
    // The command itself and --listen with its value are left out, while the remaining options
    // keep their order.
    EXPECT_EQ(recorder.installed[0], (Args{"--fps", "30", "--no-skip"}));
    ASSERT_GE(recorder.out.size(), 2u);
    // The result comes before the note about options left out, so the two are looked up from the
    // end of the output.
    EXPECT_EQ(recorder.out[recorder.out.size() - 2], "开机自启：已注册");
    EXPECT_EQ(recorder.out.back(), "开机自启：登录时启动的被控端不会用这些选项：--listen 5000");
    // Registering does not serve, so no password is made even when this instance does the work
    // itself.
    EXPECT_FALSE(fs::exists(auth_file()));

    // Removing says so in its own words.
    recorder = {};
    ASSERT_EQ(run({"--uninstall-startup"}), 0);
    EXPECT_THAT(recorder.err,
                ElementsAre("未获得管理员权限：只能以普通权限移除开机自启（以最高权限注册的开机任务可能删不掉）"));
    EXPECT_EQ(recorder.out.back(), "开机自启：已移除");

    recorder = {};
    recorder.elevated = true;
    // Elevated already, so the removal is done here without the warning about missing rights.
    ASSERT_EQ(run({"--uninstall-startup"}), 0);
    EXPECT_EQ(recorder.out.back(), "开机自启：已移除");
    // What an elevated copy, which has no console, did is in the log.
    const std::string log = read_file(data("log") / "qv-host.log").value_or("");
    // One log collects the lines of the runs in this test: the registration of the first run and
    // the removals of the later ones.
    EXPECT_NE(log.find("qv_host: 开机自启：已注册"), std::string::npos) << log;
    EXPECT_NE(log.find("qv_host: 开机自启：已移除"), std::string::npos) << log;
}

// Registering says which given options the host started at log-on will not
// use, and what a kept --new-code does there; the command line keeps its list.
TEST_F(StartupTest, AutostartSaysWhatTheStartedHostWillNotUse) {
    using State = winui::WaitedCopy::State;
    const std::string new_code = "开机自启：带着 --new-code，被控端每次登录都会换一个新的连接码（不想这样就去掉它再注册一次）";
    // The arguments given, the ones expected to be registered and the notes after the success
    // line. In the third row the stray word "unknown" is neither kept nor named, and in the last
    // row the command stands after the option, so the order on the command line must not matter.
    const struct {
        Args args;
        Args kept;
        std::vector<std::string> notes;
    } rows[] = {
        {{"--install-startup", "--no-server", "--listen", "53101", "--new-code", "--kbps", "2000"},
         {"--no-server", "--new-code"},
         {"开机自启：登录时启动的被控端不会用这些选项：--listen 53101、--kbps 2000", new_code}},
        {{"--install-startup", "--fps", "30", "--monitor", "1"}, {"--fps", "30", "--monitor", "1"}, {}},
        {{"--install-startup", "--tcp", "--no-elevate", "--seconds", "5", "unknown"},
         {},
         {"开机自启：登录时启动的被控端不会用这些选项：--tcp、--no-elevate、--seconds 5"}},
        {{"--new-code", "--install-startup"}, {"--new-code"}, {new_code}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        recorder = {};
        // Elevated, so the registering happens in this instance and the recorder receives the kept
        // arguments.
        recorder.elevated = true;
        ASSERT_EQ(run(row.args), 0);
        ASSERT_EQ(recorder.installed.size(), 1u);
        EXPECT_EQ(recorder.installed[0], row.kept);
        // The success line and then the notes, as one block at the end of the output. With the two
        // notes of the first row that makes three lines, and a note that is missing or in the
        // wrong place shifts the block and fails the comparison.
        std::vector<std::string> expected = {"开机自启：已注册"};
        expected.insert(expected.end(), row.notes.begin(), row.notes.end());
        ASSERT_GE(recorder.out.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(recorder.out.end() - static_cast<std::ptrdiff_t>(expected.size()),
                                           recorder.out.end()),
                  expected);
    }
    // Also said by the instance that waited for its elevated copy.
    recorder = {};
    // Not elevated this time: the copy does the registering, yet the notes must come from here,
    // where the user has a console.
    recorder.elevated_copy = {State::ended, 0};
    ASSERT_EQ(run({"--install-startup", "--listen", "5000"}), 0);
    EXPECT_EQ(recorder.out.back(), "开机自启：登录时启动的被控端不会用这些选项：--listen 5000");
}

// A command that did not happen ends with code 1 and says why.
TEST_F(StartupTest, FailedAutostartCommandsExitOne) {
    // Elevated, so the command runs here and its own failure decides the exit code.
    recorder.elevated = true;
    recorder.uninstall_ok = false;
    ASSERT_EQ(run({"--uninstall-startup"}), 1);
    EXPECT_FALSE(has_call("relaunch_host_elevated"));
    EXPECT_THAT(recorder.err, ElementsAre("开机自启：移除失败（本来就没注册？）"));

    recorder = {};
    recorder.elevated = true;
    recorder.install_ok = false;
    // Both commands at once: the failure reported is the one of installing, and removing is not
    // even tried.
    ASSERT_EQ(run({"--uninstall-startup", "--install-startup"}), 1);
    EXPECT_FALSE(has_call("uninstall_autostart")) << "installing wins";
    EXPECT_THAT(recorder.err, ElementsAre("开机自启：注册失败（可能需要权限）"));
    const std::string log = read_file(data("log") / "qv-host.log").value_or("");
    // The line from the first run is still in the log beside that of the second, both at error
    // level.
    EXPECT_NE(log.find("ERROR qv_host: 开机自启：移除失败（本来就没注册？）"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR qv_host: 开机自启：注册失败（可能需要权限）"), std::string::npos) << log;
}

TEST_F(StartupTest, AlreadyRunningEndsBeforeCodeKernelOrPassword) {
    recorder.running = true;
    // A host that is already there counts as success, so a script that starts it twice does not
    // fail.
    ASSERT_EQ(run({}), 0);
    // The list has to end here: asking for elevation before this check would show a prompt for a
    // start that is then given up.
    EXPECT_THAT(recorder.calls, ElementsAre("instance_running", "report_already_running"));
    EXPECT_THAT(recorder.err, ElementsAre("已经有一个被控端在运行（托盘里那个）。这个实例退出。"));
    EXPECT_FALSE(fs::exists(code_file()));
    EXPECT_FALSE(fs::exists(auth_file()));
    EXPECT_TRUE(qv::host::testing::fake_kernel().calls.empty());
}

TEST_F(StartupTest, ElevatedRelaunchEndsThisInstanceWithoutAPassword) {
    recorder.relaunch_starts = true;
    ASSERT_EQ(run({"--listen", "5000"}), 0);
    // The list ends with the relaunch: this instance takes no mutex and starts no thread, so the
    // copy finds nothing of its making to compete with.
    EXPECT_THAT(recorder.calls,
                ElementsAre("instance_running", "is_elevated", "elevation_allowed", "relaunch_host_elevated"));
    EXPECT_EQ(recorder.relaunched[0], (Args{"--listen", "5000"}));
    EXPECT_FALSE(fs::exists(auth_file()));
    EXPECT_FALSE(fs::exists(code_file()));
}

TEST_F(StartupTest, LostMutexRaceReportsAndEnds) {
    // The first look finds no host, but another one takes the mutex before this start does. The
    // mutex has the last word, so the start ends as if the host had been seen at once.
    recorder.mutex_owned = false;
    ASSERT_EQ(run({"--no-elevate"}), 0);
    EXPECT_THAT(recorder.calls, ElementsAre("instance_running", "create_instance_mutex", "report_already_running"));
    EXPECT_FALSE(fs::exists(auth_file()));

    recorder = {};
    recorder.takeover_owns = false;
    ASSERT_EQ(run({"--takeover"}), 0);
    // A takeover neither looks for a running host nor creates the mutex by the ordinary step;
    // failing to become the owner ends it with the same report.
    EXPECT_THAT(recorder.calls, ElementsAre("take_over_instance", "report_already_running"));
}

TEST_F(StartupTest, FullStartInOrder) {
    // The elevated relaunch fails by default, so this start goes through the refusal and then
    // carries on with ordinary rights.
    ASSERT_EQ(run({"--send-file", "a.txt", "--send-file", "b.txt", "--seconds", "5", "--server", "sig.example:1"}), 0);
    // The refusal is stored before the mutex is taken, and the generated password appears right
    // before serving. A step added to start-up needs its place in this exact list.
    EXPECT_THAT(recorder.calls,
                ElementsAre("instance_running", "is_elevated", "elevation_allowed", "relaunch_host_elevated",
                            "store_elevation_refused", "create_instance_mutex", "start_firewall_thread",
                            "spawn_tray_thread", "remember_generated_password", "serve"));
    // The screen is read before input injection starts; no encoder or capture call is expected,
    // since those are not part of start-up.
    EXPECT_THAT(qv::host::testing::fake_kernel().calls,
                ElementsAre("kernel_create", "kernel_get_screen", "injector_start"));
    ASSERT_EQ(recorder.out.size(), 4u) << all_out();
    EXPECT_EQ(recorder.out[0], "首次运行：已生成被控端身份（" + path_text(identity_file()) + "）");
    EXPECT_TRUE(recorder.out[1].starts_with("被控端身份指纹："));
    // Checked by its beginning and end, as the code between them is generated anew for each test's
    // folder.
    EXPECT_TRUE(recorder.out[2].starts_with("连接码：")) << recorder.out[2];
    EXPECT_TRUE(recorder.out[2].ends_with("；首次生成，已保存到 " + path_text(code_file()) + "）"));
    ASSERT_EQ(recorder.generated.size(), 1u);
    // The password shown has to be the one handed to the service that remembers it, otherwise the
    // user would pass on one that does not work.
    EXPECT_EQ(recorder.out[3], "访问密码：已自动生成 " + recorder.generated[0] + "（" + path_text(auth_file()) +
                                   "）—— 连同连接码一起发给对方");
    EXPECT_THAT(recorder.err, ElementsAre("未获得管理员权限：本次以普通权限运行，管理员窗口可能收不到键鼠"));
    EXPECT_TRUE(auth::load_credential(auth_file()).value().has_value());

    ASSERT_TRUE(recorder.served);
    const HostContext& context = *recorder.served;
    EXPECT_EQ(context.loop.listen_port, 47777u);
    EXPECT_EQ(context.session.capture_fps, 35u);
    EXPECT_EQ(context.session.kbps, 6000u) << "a screen taller than 800 pixels";
    // From --seconds 5; the run further down without that option has no deadline.
    EXPECT_TRUE(context.loop.deadline.has_value());
    EXPECT_EQ(context.loop.server_explicit, "sig.example:1");
    EXPECT_EQ(context.loop.server, "sig.example:1");
    EXPECT_TRUE(context.loop.relay_allowed);
    EXPECT_EQ(context.session.screen, (kernel::ScreenInfo{1, 1920, 1080}));
    ASSERT_TRUE(context.session.send_queue);
    // Each --send-file forms a batch of its own, in the order given, rather than one batch with
    // two files.
    EXPECT_EQ(context.session.send_queue->take_all(), (std::vector<std::vector<std::string>>{{"a.txt"}, {"b.txt"}}));
    ASSERT_EQ(recorder.trays.size(), 1u);
    // The tray and the controller loop must agree on the code state, or the tray would show a code
    // other than the one being served.
    EXPECT_EQ(recorder.trays[0].code_state, context.loop.code_state);
    EXPECT_EQ(recorder.trays[0].fingerprint, context.fingerprint);
    EXPECT_EQ(recorder.trays[0].code_path, code_file());

    // The log holds the kernel line and never the password.
    const auto log = read_file(data("log") / "qv-host.log").value();
    // The count and the size are the fake kernel's defaults, so the line proves that they came
    // from the kernel calls.
    EXPECT_NE(log.find("媒体内核就绪 caps=0x00000004 displays=1 screen=1920x1080"), std::string::npos) << log;
    EXPECT_EQ(log.find(recorder.generated[0]), std::string::npos);

    // A second start reuses password, identity and code.
    recorder = {};
    ASSERT_EQ(run({"--no-elevate", "--show-code"}), 0);
    EXPECT_FALSE(has_call("remember_generated_password"));
    // The lines change places against the first start: a stored password is reported before the
    // code, whereas a new one is made and printed last. Without the line about a new identity the
    // fingerprint is at 0, the password at 1 and the code at 2.
    EXPECT_EQ(recorder.out[1], "访问密码：已启用（" + path_text(auth_file()) + "）");
    EXPECT_TRUE(recorder.out[2].ends_with("；沿用 " + path_text(code_file()) + "）"));
    // The wait is recorded between starting the tray and showing the window, so the code window
    // comes up after the tray thread has been started.
    EXPECT_THAT(recorder.calls, ElementsAre("instance_running", "create_instance_mutex", "start_firewall_thread",
                                            "spawn_tray_thread", "sleep 300", "show_code_window", "serve"));
    EXPECT_FALSE(recorder.served->loop.deadline.has_value());
    // With neither --server nor QV_SIGNAL the built-in address is used.
    EXPECT_EQ(recorder.served->loop.server, signal::built_in_signal_address());
}

TEST_F(StartupTest, TakeoverSkipsTheElevationStep) {
    // With a password in place no new one is made, which keeps that step out of the list below.
    store_password("k3m9x2");
    ASSERT_EQ(run({"--takeover"}), 0);
    EXPECT_THAT(recorder.calls,
                ElementsAre("take_over_instance", "start_firewall_thread", "spawn_tray_thread", "serve"));
}

// A file that does not read, and one whose iteration count no viewer would
// prove, are both damage: said with the way to set a new password, never
// "已启用", and never replaced by a generated password.
TEST_F(StartupTest, BrokenCredentialFileIsReportedAndStartUpGoesOn) {
    const std::string salt = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
    const std::string verifier(64, 'c');
    // Builds a file that is well formed apart from the iteration count, so a complaint can come
    // from that value alone.
    const auto stored = [&](std::string_view iters) {
        return R"({"v":1,"alg":"pbkdf2-hmac-sha256","iters":)" + std::string(iters) + R"(,"salt":")" + salt +
               R"(","verifier":")" + verifier + R"("})";
    };
    const struct {
        std::string text;
        // A part the message has to contain, naming the count and the accepted range.
        std::string detail;
    } cases[] = {
        {"{不是 json", ""},
        {stored("1000"), "iters 为 1000，不在 210000 到 5000000 之间"},
        {stored("4294967295"), "iters 为 4294967295，不在 210000 到 5000000 之间"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        recorder = HostRecorder{};
        ASSERT_TRUE(create_folders(auth_file().parent_path()));
        // Replaces whatever the previous row left, so the rows do not depend on their order.
        ASSERT_TRUE(write_file_replacing(auth_file(), c.text));
        ASSERT_EQ(run({"--no-elevate"}), 0);
        // Exactly one line, so a broken file is not followed by a second message about the same
        // cause.
        ASSERT_EQ(recorder.err.size(), 1u);
        EXPECT_TRUE(recorder.err[0].starts_with("访问密码文件有问题（连接都会被拒绝）：凭据文件 ")) << recorder.err[0];
        EXPECT_TRUE(recorder.err[0].ends_with("重新设置密码即可覆盖：qv-host --set-password <新密码>"))
            << recorder.err[0];
        EXPECT_NE(recorder.err[0].find(c.detail), std::string::npos) << recorder.err[0];
        EXPECT_EQ(all_out().find("访问密码：已启用"), std::string::npos) << all_out();
        EXPECT_TRUE(recorder.generated.empty());
        EXPECT_TRUE(has_call("serve"));
        // The damaged file stays byte for byte as it was; overwriting it is left to the user's own
        // --set-password.
        EXPECT_EQ(read_file(auth_file()).value(), c.text);
    }
}

// Every value the host's options take, as the user may get it wrong: what
// runs, what is said on standard error, and what is refused (exit code 1,
// nothing started, no password made or changed).
TEST_F(StartupTest, OptionValuesThatAreRefusedOrNamedWithWhatIsUsed) {
    // Stored beforehand, so rows that start need no new password and rows that are refused can be
    // checked against the saved bytes.
    store_password("k3m9x2");
    const auto stored = read_file(auth_file()).value();
    // A row with an error text expects a refusal, and the fields after it are then not looked at.
    // The other defaults are what a start without options uses, so a row names just the values it
    // changes.
    struct Case {
        Args args;
        std::string error;  // empty: starts
        std::vector<std::string> err = {};
        std::uint32_t port = 47777;
        std::uint32_t kbps = 6000;
        std::uint32_t fps = 35;
        std::uint32_t monitor = 0;
        bool deadline = false;
    };
    const std::string kbps_default = "默认码率（屏幕高度不超过 800 像素时 3000，否则 6000）";
    const std::string not_a_port = "不是可用的端口：请给一个 1 到 65535 之间的端口";
    const std::string kbps_range = "--kbps 要在 100 到 1000000 之间";
    const auto missing = [](std::string_view option, std::string_view value) {
        return fmt::format("{} 后面要跟 {}，但它是最后一个参数，没有值", option, value);
    };
    // The option appears twice in the message, first as the one that lacks a value and again in
    // the hint at the end.
    const auto swallowed = [](std::string_view option, std::string_view value, std::string_view next) {
        return fmt::format("{} 后面要跟 {}，但跟着的是另一个选项 {}（{} 的值漏掉了？）", option, value, next, option);
    };
    const auto empty = [](std::string_view option, std::string_view value) {
        return fmt::format("{} 后面要跟 {}，但给的是空值（脚本里的变量没取到值？）", option, value);
    };
    // Two displays make 1 a valid number and 99 one past the range, and the expected warning says
    // "0 到 1" for that reason.
    qv::host::testing::fake_kernel().count = 2;
    // Three outcomes are covered. Valid values include a leading plus sign and both ends of the
    // port and bit rate ranges, with 0 seconds meaning no deadline. A bad --fps or --monitor is
    // replaced with a warning, and so is a --kbps that is no number. A bad --listen or --seconds
    // and a --kbps out of range are refused: "fast" falls back to the default, while 99 ends the
    // start.
    const std::vector<Case> cases = {
        {{"--fps", "+40", "--kbps", "100", "--listen", "65535", "--monitor", "1", "--seconds", "9"},
         "",
         {},
         65535,
         100,
         40,
         1,
         true},
        {{"--listen", "1", "--seconds", "0", "--kbps", "1000000"}, "", {}, 1, 1000000},
        {{"--fps", "abc"}, "", {"--fps 的值「abc」不是整数，改用默认的 35 帧/秒"}},
        {{"--fps", ""}, "", {"--fps 的值「」不是整数，改用默认的 35 帧/秒"}},
        {{"--fps", "0"}, "", {"--fps 0 不可用（要 1 到 1000 帧/秒），改用默认的 35 帧/秒"}},
        {{"--fps", "1001"}, "", {"--fps 1001 不可用（要 1 到 1000 帧/秒），改用默认的 35 帧/秒"}},
        {{"--monitor", "-1"}, "", {"--monitor 的值「-1」不是显示器编号（0 起的整数），改用默认的 0 号显示器"}},
        {{"--monitor", "99"}, "", {"--monitor 99：这台机器只有 2 个显示器（编号 0 到 1），改用主显示器"}, 47777, 6000,
         35, 99},
        {{"--kbps", "fast"}, "", {"--kbps 的值「fast」不是整数，改用" + kbps_default}},
        {{"--fps", "9999999999"}, "", {"--fps 的值「9999999999」太大，改用默认的 35 帧/秒"}},
        {{"--monitor", "+99999999999999999999999"}, "", {"--monitor 的值「+99999999999999999999999」太大，改用默认的 0 号显示器"}},
        {{"--listen", "abc"}, "--listen 的值「abc」" + not_a_port},
        {{"--listen", "-1"}, "--listen 的值「-1」" + not_a_port},
        {{"--listen", "99999999999"}, "--listen 的值「99999999999」" + not_a_port},
        {{"--listen", "0"}, "--listen 的值「0」" + not_a_port},
        {{"--listen", "+0"}, "--listen 的值「+0」" + not_a_port},
        {{"--listen", "65536"}, "--listen 的值「65536」" + not_a_port},
        {{"--listen", "70000"}, "--listen 的值「70000」" + not_a_port},
        {{"--listen", std::string(20000, '9')}, "--listen 的值「" + std::string(80, '9') + "…（已截断）」" + not_a_port},
        {{"--seconds", "abc"}, "--seconds 的值「abc」不是秒数：请给 0 到 4294967295 之间的整数（0 表示不限时）"},
        {{"--seconds", "-5"}, "--seconds 的值「-5」不是秒数：请给 0 到 4294967295 之间的整数（0 表示不限时）"},
        {{"--seconds", "4294967296"},
         "--seconds 的值「4294967296」不是秒数：请给 0 到 4294967295 之间的整数（0 表示不限时）"},
        {{"--kbps", "99"}, kbps_range + "（收到 99）"},
        {{"--kbps", "1000001"}, kbps_range + "（收到 1000001）"},
        {{"--kbps", "3000000"}, kbps_range + "（收到 3000000）"},
        {{"--kbps", "99999999999"}, kbps_range + "（收到 99999999999）"},
        {{"--kbps", "99999999999999999999999"}, kbps_range + "（收到 99999999999999999999999）"},
        {{"--no-server", "--tcp"}, "--tcp 依赖信令服务器交换候选，不能和 --no-server 一起用"},
        {{"--code", "abc"}, "--code 不合法：连接码长度应为 10 位，实际 3 位"},
        {{"--set-password"}, missing("--set-password", "<新的访问密码>")},
        {{"--fps", "30", "--listen"}, missing("--listen", "<端口>")},
        {{"--seconds"}, missing("--seconds", "<秒数>")},
        {{"--send-file", "a", "--send-file"}, missing("--send-file", "<要发送的文件的路径>")},
        {{"--server"}, missing("--server", "<信令服务器（主机:端口）>")},
        {{"--auth-file"}, missing("--auth-file", "<密码文件的路径>")},
        {{"--auth-file", "--set-password", "k7m2q9"}, swallowed("--auth-file", "<密码文件的路径>", "--set-password")},
        {{"--server", "--tcp"}, swallowed("--server", "<信令服务器（主机:端口）>", "--tcp")},
        {{"--send-file", "--send-file", "a"}, swallowed("--send-file", "<要发送的文件的路径>", "--send-file")},
        {{"--listen", "--takeover"}, swallowed("--listen", "<端口>", "--takeover")},
        {{"--code", "--new-code"}, swallowed("--code", "<连接码>", "--new-code")},
        {{"--auth-file", ""}, empty("--auth-file", "<密码文件的路径>")},
        {{"--identity-file", " "}, empty("--identity-file", "<身份文件的路径>")},
        {{"--code-file", ""}, empty("--code-file", "<连接码文件的路径>")},
        {{"--send-file", "a", "--send-file", ""}, empty("--send-file", "<要发送的文件的路径>")},
        {{"--server", ""}, empty("--server", "<信令服务器（主机:端口）>")},
        {{"--set-password", "k7m2q9", "--clear-password"},
         "--set-password 和 --clear-password 不能一起用：要设新密码只给 --set-password，要去掉密码只给 --clear-password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        recorder = {};
        // Put first, so that a row without a command goes straight on to serving instead of asking
        // for elevation.
        Args args = {"--no-elevate"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = run(args);
        if (c.error.empty()) {
            ASSERT_EQ(result, 0);
            // The whole list is compared, so a row without an expected warning also proves that
            // nothing was said.
            EXPECT_EQ(recorder.err, c.err);
            EXPECT_EQ(recorder.served->loop.listen_port, c.port);
            EXPECT_EQ(recorder.served->session.kbps, c.kbps);
            EXPECT_EQ(recorder.served->session.capture_fps, c.fps);
            // The number asked for is passed on even when no such display exists: for 99 the
            // session keeps 99, and the warning says that the main display is used.
            EXPECT_EQ(recorder.served->session.monitor, c.monitor);
            EXPECT_EQ(recorder.served->loop.deadline.has_value(), c.deadline);
        } else {
            // A refusal is an error in the Result, so a start that merely ended with an exit code
            // fails here.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().display(), c.error);
            EXPECT_FALSE(has_call("serve"));
            // Matters above all for the rows that contain --set-password or --clear-password: a
            // refused command line must not have changed the password on the way.
            EXPECT_EQ(read_file(auth_file()).value(), stored);
        }
    }
    // What was said is in the log too.
    const auto log = read_file(data("log") / "qv-host.log").value_or("");
    EXPECT_NE(log.find("WARN qv_host: --fps 的值「abc」不是整数"), std::string::npos) << log;
    EXPECT_NE(log.find("WARN qv_host: --monitor 99："), std::string::npos) << log;
    // Nothing was written under an option's name.
    EXPECT_FALSE(fs::exists("--set-password"));
    qv::host::testing::fake_kernel().reset();
}

// The variables the host reads: a value with white space around it is the
// value; one that is not understood is named with what runs instead.
TEST_F(StartupTest, EnvironmentValuesAreTrimmedOrNamed) {
    // The expected lines are the complete standard error of a start. A value that is understood,
    // or blank, expects none, while one that is not names the variable, the value and what is used
    // in its place. Values of 20000 characters must be cut to 80 in the message.
    const struct {
        const char* name;
        std::string value;
        std::vector<std::string> err;
    } rows[] = {
        {"QV_ENCODER", "openh264 ", {}},
        {"QV_ENCODER", " OpenH264", {}},
        {"QV_ENCODER", "x264", {"环境变量 QV_ENCODER 的值「x264」不认识（只认 openh264），改用 Media Foundation 编码"}},
        {"QV_ENCODER", std::string(20000, 'e'),
         {"环境变量 QV_ENCODER 的值「" + std::string(80, 'e') + "…（已截断）」不认识（只认 openh264），改用 Media Foundation 编码"}},
        {"QV_LOG", "verbose",
         {"环境变量 QV_LOG 的值「verbose」不认识（要 off / error / warn / info / debug / trace，或逗号分隔的 目标=级别），"
          "日志按 info 记录"}},
        {"QV_LOG", " warn ", {}},
        {"QV_SIGNAL", "  ", {}},  // blank counts as unset: no server named
        {"QV_ENCODER", " ", {}},  // as unset: Media Foundation, nothing to name
        {"QV_TCP_PORT_BASE", " 50000 ", {}},
        {"QV_TCP_PORT_BASE", "abc",
         {"环境变量 QV_TCP_PORT_BASE 的值「abc」不是 1 到 65535 之间的端口，TCP 打洞改从默认的 48220 端口开始"}},
        {"QV_FRAG_CHUNK", "700", {}},
        {"QV_FRAG_CHUNK", "7k", {"环境变量 QV_FRAG_CHUNK 的值「7k」不是整数，视频分片按连接能带的大小切"}},
        {"QV_FRAG_CHUNK", "5000", {"环境变量 QV_FRAG_CHUNK 的值「5000」不在 256 到 1200 之间，视频分片改按 1200 字节切"}},
        {"QV_FORCE_RELAY", "1",
         {"环境变量 QV_FORCE_RELAY 的值「1」用不上，这个版本没有信令服务器，也就没有中转可走（只走局域网和直连）"}},
        {"QV_FORCE_RELAY", "no", {}},
        {"QV_DROP_RATE", "0.2", {}},
        {"QV_DROP_RATE", "20%", {"环境变量 QV_DROP_RATE 的值「20%」不是 0 到 0.5 之间的小数，不模拟丢包"}},
        {"QV_DROP_RATE", std::string(20000, '7'),
         {"环境变量 QV_DROP_RATE 的值「" + std::string(80, '7') + "…（已截断）」不是 0 到 0.5 之间的小数，不模拟丢包"}},
    };
    for (const auto& row : rows) {
        // Cut to 20 characters, so a failing row does not print its whole value.
        SCOPED_TRACE(std::string(row.name) + "=" + row.value.substr(0, 20));
        // Lives for one round, so a variable set by one row is gone when the next one starts.
        qv::testing::ScopedEnv variable{row.name, row.value};
        recorder = {};
        // Without pins there is no signalling server, which is what the QV_FORCE_RELAY row is
        // about; a blank QV_SIGNAL must still be no reason to refuse the start.
        recorder.signal_pins.clear();
        ASSERT_EQ(run({"--no-elevate"}), 0);
        EXPECT_EQ(recorder.err, row.err);
    }
    // Said in the log too.
    const auto log = read_file(data("log") / "qv-host.log").value_or("");
    EXPECT_NE(log.find("WARN qv_host: 环境变量 QV_FRAG_CHUNK 的值「7k」不是整数"), std::string::npos) << log;
    qv::testing::ScopedEnv signal_server{"QV_SIGNAL", " sig.example:1 "};
    // Brings back the default pins that the loop cleared; without them the server named here would
    // end the start.
    recorder = {};
    ASSERT_EQ(run({"--no-elevate"}), 0);
    ASSERT_TRUE(recorder.served);
    // The spaces around the value are gone, and the server is taken as if --server had named it.
    EXPECT_EQ(recorder.served->loop.server, "sig.example:1");
}

TEST_F(StartupTest, KernelFailuresAndTheScreen) {
    // A reference to the shared script, so each reset below undoes the failure of the step before
    // it and the steps do not add up.
    auto& kernel = qv::host::testing::fake_kernel();
    kernel.create_status = QV_KERNEL_CREATE_FAILED;
    kernel.create_reason = "没有 D3D 设备";
    auto result = run({"--no-elevate"});
    ASSERT_FALSE(result);
    // The message joins the step that failed, the status number and the kernel's own reason, so
    // each of the three reaches the user.
    EXPECT_EQ(result.error().display(), "创建媒体内核失败: 媒体内核调用失败：-4 没有 D3D 设备");

    kernel.reset();
    kernel.screen_status = QV_KERNEL_BAD_ARGUMENT;
    ASSERT_EQ(run({"--no-elevate"}), 0);
    // A screen query that fails is not fatal: the start goes on with 1280x720. As 720 is not above
    // 800, the bit rate becomes 3000 instead of 6000.
    EXPECT_EQ(recorder.served->session.screen, (kernel::ScreenInfo{1, 1280, 720}));
    EXPECT_EQ(recorder.served->session.kbps, 3000u);

    kernel.reset();
    // Here the query succeeds but reports no width. Unlike a failed query this ends the start, so
    // the two cases must stay apart.
    kernel.width = 0;
    result = run({"--no-elevate"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "取不到显示器尺寸");

    kernel.reset();
    kernel.injector_status = QV_KERNEL_WRONG_STATE;
    result = run({"--no-elevate"});
    ASSERT_FALSE(result);
    // Just the beginning is fixed, since the kernel may add a reason after the status.
    EXPECT_TRUE(result.error().display().starts_with("启动输入注入线程失败: 媒体内核调用失败：-2"))
        << result.error().display();

    // A kernel without Media Foundation stops nothing; the log says so, and
    // what encodes there: the Media Feature Pack only when the DLL is missing,
    // what failed (with its code) when it is there.
    EXPECT_EQ(read_file(data("log/qv-host.log")).value_or("").find("Media Foundation"), std::string::npos);
    kernel.reset();
    // Sets the capability flags and the answer together, so the fake cannot claim Media Foundation
    // and deny it at the same time.
    kernel.without_media_foundation(QV_KERNEL_UNSUPPORTED, "本机没有可用的 Media Foundation（mfplat.dll）");
    ASSERT_EQ(run({"--no-elevate"}), 0);
    auto log = read_file(data("log/qv-host.log")).value_or("");
    EXPECT_NE(log.find("WARN qv_host: " + std::string(no_media_foundation_text)), std::string::npos) << log;

    // Emptied, because the run before wrote its own Media Foundation warning, and the search for
    // the feature pack below would find that text.
    ASSERT_TRUE(write_file_replacing(data("log/qv-host.log"), ""));
    kernel.reset();
    kernel.without_media_foundation(QV_KERNEL_CREATE_FAILED, "MFStartup 失败 (0xC00D36EF)");
    ASSERT_EQ(run({"--no-elevate"}), 0);
    log = read_file(data("log/qv-host.log")).value_or("");
    EXPECT_NE(log.find("WARN qv_host: 这台 Windows 的 Media Foundation 用不了（MFStartup 失败 (0xC00D36EF)）："
                       "视频只能用 OpenH264 编码（QV_ENCODER=openh264，openh264.dll 放在 qv-host.exe 旁）"),
              std::string::npos)
        << log;
    // The DLL is there and failed to start, so advice to install the feature pack would send the
    // user the wrong way.
    EXPECT_EQ(log.find("媒体功能包"), std::string::npos) << log;
}

// The password is made right before serving: a start that ends at any later
// step (started from Explorer, where standard output goes nowhere) leaves no
// stored password that nobody saw, and the next start makes one.
TEST_F(StartupTest, EveryStepThatEndsTheStartLeavesNoPassword) {
    auto& kernel = qv::host::testing::fake_kernel();
    // Each row names a step, the options and the failure to set up for it. For the code file a
    // folder is created at its path, so the file can be neither read nor written.
    const struct {
        std::string step;
        Args args;
        std::function<void()> arrange;
    } cases[] = {
        {"--listen", {"--listen", "0"}, [] {}},
        {"--seconds", {"--seconds", "x"}, [] {}},
        {"--code", {"--code", "abc"}, [] {}},
        {"code file", {}, [this] { ASSERT_TRUE(create_folders(code_file())); }},
        {"firewall thread", {}, [this] { recorder.firewall_starts = false; }},
        {"--kbps", {"--kbps", "99"}, [] {}},
        {"media kernel", {}, [&] { kernel.create_status = QV_KERNEL_CREATE_FAILED; }},
        {"screen", {}, [&] { kernel.width = 0; }},
        {"--tcp", {"--no-server", "--tcp"}, [] {}},
        {"injector", {}, [&] { kernel.injector_status = QV_KERNEL_WRONG_STATE; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        recorder = {};
        // Both resets come before arrange, which changes the recorder or the kernel; the other way
        // round they would wipe out the failure it sets up.
        kernel.reset();
        c.arrange();
        Args args = c.args;
        args.push_back("--no-elevate");
        // A row that does not fail would be no proof, since it would have made its password quite
        // properly.
        ASSERT_FALSE(run(args));
        EXPECT_FALSE(has_call("serve"));
        EXPECT_FALSE(fs::exists(auth_file()));
        EXPECT_TRUE(recorder.generated.empty());
        // Each row on its own: none of them left a password for the next.
        std::error_code ignored;
        // Removes the folder that the code file row creates as well as an ordinary file. The error
        // code overload keeps a missing path from throwing.
        fs::remove_all(code_file(), ignored);
        fs::remove(auth_file(), ignored);
    }
    // The same start with nothing in its way makes exactly one password, so the rows above failed
    // to make one because of their step and not for want of a password step.
    recorder = {};
    kernel.reset();
    ASSERT_EQ(run({"--no-elevate"}), 0);
    EXPECT_EQ(recorder.generated.size(), 1u);
    EXPECT_TRUE(fs::exists(auth_file()));
}

// A server named by --server or QV_SIGNAL in a build that pins no server
// certificate ends the start with an error that says why and what to do,
// before anything is served; with --no-server, or nothing named, the host
// starts; with pins the named server is taken, and the pins reach the loop.
TEST_F(StartupTest, NamedServerNeedsPinnedCertificates) {
    const std::string refusal =
        "这个版本没有固定任何信令服务器的证书，不能用 --server 或 QV_SIGNAL 指定信令服务器（「sig.example:1」）";
    // Stands for a build that pins no certificate.
    recorder.signal_pins.clear();
    auto named = run({"--no-elevate", "--server", "sig.example:1"});
    ASSERT_FALSE(named);
    EXPECT_TRUE(named.error().display().starts_with(refusal)) << named.error().display();
    // The refusal also has to carry the shared hint about what works without a signalling server.
    EXPECT_NE(named.error().display().find(without_signalling_hint), std::string::npos);
    EXPECT_FALSE(recorder.served);
    {
        // The braces end this variable before the loop below, whose runs expect that no server is
        // named.
        qv::testing::ScopedEnv from_environment{"QV_SIGNAL", "sig.example:1"};
        recorder = {};
        recorder.signal_pins.clear();
        auto refused = run({"--no-elevate"});
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().display().starts_with(refusal)) << refused.error().display();
    }
    // In the first row --no-server overrides the server named beside it, so nothing needs a pin
    // and the start goes through.
    for (const Args& args : {Args{"--no-elevate", "--server", "sig.example:1", "--no-server"}, Args{"--no-elevate"}}) {
        recorder = {};
        recorder.signal_pins.clear();
        ASSERT_EQ(run(args), 0);
        EXPECT_TRUE(recorder.served);
    }
    // Assigning a fresh recorder brings the default pins back, which turns the same command line
    // from refused into accepted.
    recorder = {};
    ASSERT_EQ(run({"--no-elevate", "--server", "sig.example:1"}), 0);
    ASSERT_TRUE(recorder.served);
    EXPECT_EQ(recorder.served->loop.server, "sig.example:1");
    EXPECT_EQ(recorder.served->loop.signal_pins, std::vector<std::string>{std::string(64, '0')});
}

// The options that can be refused end the start right after the command
// line is read: a host already running, or an elevated copy about to take
// over, does not turn the refusal into a success (exit code 0) or a box
// shown later by the copy; no identity, code, tray or kernel is touched.
TEST_F(StartupTest, RefusableOptionsEndTheStartBeforeAnythingElse) {
    // The options, the value of QV_SIGNAL for the run (nullopt for none) and the beginning of the
    // error. The row with --install-startup shows that the refusal also comes before an autostart
    // command is handed to an elevated copy.
    const struct {
        Args args;
        std::optional<std::string> signal;
        std::string error;
    } cases[] = {
        {{"--kbps", "99"}, std::nullopt, "--kbps 要在 100 到 1000000 之间（收到 99）"},
        {{"--auth-file", "--set-password", "k7m2q9"}, std::nullopt, "--auth-file 后面要跟 <密码文件的路径>，但跟着的是"},
        {{"--code-file", ""}, std::nullopt, "--code-file 后面要跟 <连接码文件的路径>，但给的是空值"},
        {{"--set-password", "k7m2q9", "--clear-password"}, std::nullopt, "--set-password 和 --clear-password 不能一起用"},
        {{"--no-server", "--tcp"}, std::nullopt, "--tcp 依赖信令服务器交换候选，不能和 --no-server 一起用"},
        {{"--server", "sig.example:1"}, std::nullopt, "这个版本没有固定任何信令服务器的证书"},
        {{}, "sig.example:1", "这个版本没有固定任何信令服务器的证书"},
        {{"--install-startup", "--server", "sig.example:1"}, std::nullopt, "这个版本没有固定任何信令服务器的证书"},
        {{"--listen", "70000"}, std::nullopt, "--listen 的值「70000」不是可用的端口"},
        {{"--seconds", "abc"}, std::nullopt, "--seconds 的值「abc」不是秒数"},
        {{"--set-password"}, std::nullopt, "--set-password 后面要跟 <新的访问密码>，但它是最后一个参数"},
    };
    // Both rounds would hide a late refusal behind exit code 0: one because a host is already
    // running, the other because the relaunch succeeds.
    for (const bool running : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.error + (running ? ", a host running" : ", before the relaunch"));
            qv::testing::ScopedEnv from_environment{"QV_SIGNAL", c.signal};
            recorder = {};
            recorder.signal_pins.clear();
            recorder.running = running;
            // Makes the relaunch succeed, so a check that came after it would return 0 instead of
            // the error.
            recorder.relaunch_starts = true;
            const auto result = run(c.args);
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().display().starts_with(c.error)) << result.error().display();
            // Not even the question whether a host is running may have been asked.
            EXPECT_TRUE(recorder.calls.empty()) << ::testing::PrintToString(recorder.calls);
            EXPECT_TRUE(recorder.out.empty()) << all_out();
            EXPECT_FALSE(fs::exists(identity_file()));
            EXPECT_FALSE(fs::exists(code_file()));
            EXPECT_TRUE(qv::host::testing::fake_kernel().calls.empty());
        }
    }
}

// What the relaunch hands over is what the elevated copy's start-up reads:
// the signalling server, the log filter and the encoder the console named,
// not what the user's stored environment says.
TEST_F(StartupTest, TheElevatedCopyStartsWithTheConsolesVariables) {
    // These three stand for the variables of the console that the user starts the host from.
    qv::testing::ScopedEnv encoder{"QV_ENCODER", "openh264"};
    qv::testing::ScopedEnv log_filter{"QV_LOG", "warn"};
    qv::testing::ScopedEnv signal_server{"QV_SIGNAL", "sig.example:1"};
    recorder.relaunch_starts = true;
    ASSERT_EQ(run({"--listen", "5000"}), 0);
    ASSERT_EQ(recorder.relaunched.size(), 1u);
    // Has to be put together while the variables still hold the console's values; after the
    // changes below it would hand over those of the copy.
    const Args relaunched = elevated_relaunch_args(recorder.relaunched[0], environment_to_hand_over());

    // The copy's own environment, as the elevation prompt starts it.
    qv::testing::set_env("QV_ENCODER", std::nullopt);
    qv::testing::set_env("QV_LOG", std::nullopt);
    qv::testing::set_env("QV_SIGNAL", "stored.example:2");
    recorder = {};
    recorder.elevated = true;
    // Fed with exactly what the relaunch would pass, so the writing and the reading side of the
    // handover are tested against each other.
    ASSERT_EQ(run(relaunched), 0);
    // A plain --takeover does not ask is_elevated, but the handover is accepted from an elevated
    // copy alone, so that question comes first. The copy then takes over the instance instead of
    // looking for a running one.
    EXPECT_THAT(recorder.calls, ElementsAre("is_elevated", "take_over_instance", "start_firewall_thread",
                                            "spawn_tray_thread", "remember_generated_password", "serve"));
    ASSERT_TRUE(recorder.served);
    // An ordinary option has to survive beside the handed over variables.
    EXPECT_EQ(recorder.served->loop.listen_port, 5000u);
    // The console's server wins over stored.example:2 from the copy's own environment.
    EXPECT_EQ(recorder.served->loop.server, "sig.example:1");
    EXPECT_EQ(env_var("QV_ENCODER"), "openh264") << "read by the kernel when a session opens its encoder";
    // QV_LOG=warn keeps the kernel's info line out of the log.
    const auto log = read_file(data("log") / "qv-host.log").value_or("");
    EXPECT_EQ(log.find("媒体内核就绪"), std::string::npos) << log;
}

// The handover is the relaunch's own: typed by a user it ends the start.
TEST_F(StartupTest, AHandoverNotFromTheRelaunchIsRefused) {
    // Once with the --takeover that the relaunch adds and once without. The recorder is not
    // elevated by default, so adding that option by hand must not be enough.
    for (const Args& args : {Args{"--relaunch-environment", "", "--takeover"}, Args{"--relaunch-environment", ""}}) {
        recorder = {};
        const auto result = run(args);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().display().starts_with("--relaunch-environment 只由被控端提权重启时自己加上"))
            << result.error().display();
        EXPECT_FALSE(has_call("serve"));
        EXPECT_FALSE(fs::exists(identity_file()));
    }
}

TEST_F(StartupTest, ServerFromTheEnvironment) {
    qv::testing::ScopedEnv named{"QV_SIGNAL", ""};
    // An empty variable must behave like a missing one in both kinds of build; taken as a name, it
    // would end the start without pins.
    for (const bool pinned : {true, false}) {
        recorder = {};
        if (!pinned) recorder.signal_pins.clear();
        ASSERT_EQ(run({"--no-elevate"}), 0);
        EXPECT_EQ(recorder.served->loop.server_explicit, std::nullopt) << "an empty QV_SIGNAL names no server";
        EXPECT_EQ(recorder.served->loop.server, signal::built_in_signal_address());
    }
    // An option where the server should be is refused, not taken as its name.
    recorder = {};
    // Here --tcp stands where the server name belongs, and the message names both options so the
    // user sees which value is missing.
    const auto swallowed = run({"--no-elevate", "--server", "--tcp"});
    ASSERT_FALSE(swallowed);
    EXPECT_TRUE(swallowed.error().display().starts_with("--server 后面要跟 <信令服务器（主机:端口）>，但跟着的是另一个选项 --tcp"));
    EXPECT_FALSE(recorder.served);
}

// The asynchronous main around run_host.
class EntryTest : public StartupTest {
protected:
    // Boxes shown by the entry code itself; the recorder keeps those of the report about a running
    // host in a list of its own.
    std::vector<std::pair<std::string, std::string>> boxes;
    // A build that is new enough, so a test that does not change it gets past the Windows check.
    std::uint32_t build = 19045;
    bool console = true;
    bool redirected = false;       // standard error to a file or a pipe
    std::function<void()> at_box;  // runs as a box is shown

    // Runs the outer main with the fields above as its surroundings. The closures read them when
    // called, so a test sets them before this call. It returns the plain exit code, because errors
    // from run_host have been turned into 1 and reported by then.
    int main(Args args) {
        args.insert(args.begin(), "qv-host.exe");
        EntryServices entry;
        entry.attach_parent_console = [this] { return console; };
        entry.error_output_redirected = [this] { return redirected; };
        entry.os_build_number = [this] { return build; };
        entry.warn_box = [this](std::string_view caption, std::string_view text) {
            boxes.emplace_back(caption, text);
            if (at_box) at_box();
        };
        entry.host_services = [this](bool on_output) {
            // The entry code decides whether errors go to the output. The answer has to be stored
            // before services() is called, as that copies it.
            recorder.errors_on_output = on_output;
            return recorder.services();
        };
        return qv::testing::run_task(host_async_main(std::move(args), std::move(entry)));
    }
};

// What ends the start goes to standard error when someone reads it: a
// console, or a file or pipe it was redirected to (a script, a scheduled
// task), where a box would wait for nobody. Only a host started with no
// output at all shows the box.
TEST_F(EntryTest, ExitCodesAndWhereTheErrorGoes) {
    // Taken from the real check, so a change of its wording does not break this test; what is
    // tested is where the text goes.
    const winui::BuildWarning old_windows = winui::build_check_warning(17133);
    const std::string kbps = "--kbps 要在 100 到 1000000 之间（收到 5）";
    const std::string running = "已经有一个被控端在运行（托盘里那个）。这个实例退出。";
    const std::string running_box = "已经有一个被控端在运行（右下角托盘图标）。\n这个实例不再启动，用托盘那个就行。";
    struct Case {
        bool console, redirected;
        std::uint32_t build;
        bool host_running;
        Args args;
        int exit;
        std::vector<std::string> err;
        std::vector<std::pair<std::string, std::string>> boxes;
    };
    // The same failure appears with a console, with redirected output and with neither, and just
    // the last shows a box. An old or unknown Windows build ends with 2 even for --version, and a
    // host already running ends with 0 wherever its message goes.
    const std::vector<Case> cases = {
        {true, false, 19045, false, {"--version"}, 0, {}, {}},
        {true, false, 19045, false, {"--no-elevate", "--kbps", "5"}, 1, {kbps}, {}},
        {false, true, 19045, false, {"--no-elevate", "--kbps", "5"}, 1, {kbps}, {}},
        {false, false, 19045, false, {"--no-elevate", "--kbps", "5"}, 1, {}, {{"Quillvane 2 被控端", kbps}}},
        {true, false, 17133, false, {"--version"}, 2, {old_windows.text}, {}},
        {false, true, 0, false, {"--version"}, 2, {winui::build_check_warning(0).text}, {}},
        {false, false, 17133, false, {"--version"}, 2, {}, {{old_windows.caption, old_windows.text}}},
        {false, true, 19045, true, {"--no-elevate"}, 0, {running}, {}},
        {false, false, 19045, true, {"--no-elevate"}, 0, {}, {{"Quillvane 2 被控端", running_box}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "console " << c.console << ", redirected " << c.redirected << ", build "
                                          << c.build << ", " << ::testing::PrintToString(c.args));
        recorder = {};
        recorder.running = c.host_running;
        boxes.clear();
        console = c.console;
        redirected = c.redirected;
        build = c.build;
        EXPECT_EQ(main(c.args), c.exit);
        EXPECT_EQ(recorder.err, c.err);
        // The two sources of boxes are joined, so a row lists what the user would see no matter
        // which part showed it.
        boxes.insert(boxes.end(), recorder.boxes.begin(), recorder.boxes.end());
        EXPECT_EQ(boxes, c.boxes);
        if (c.build < winui::minimum_os_build) {
            // The Windows check comes before run_host, so the version line must not be printed on
            // a build that is refused.
            EXPECT_TRUE(recorder.out.empty());
        }
    }
}

// The elevated copy of an autostart command has no console: an error that
// ends it before the command (an identity that cannot be read, a handover of
// the variables that does not read) is in the log, where the instance that
// started it sends the user, before its box waits for someone to close it.
TEST_F(EntryTest, AnErrorIsLoggedBeforeItsBoxWaits) {
    // The data folder has to exist before the broken identity can be written into it.
    ASSERT_TRUE(create_folders(data("")));
    ASSERT_TRUE(write_file_replacing(identity_file(), "{ not an identity"));
    struct Case {
        Args args;
        std::string_view error;
    };
    // The first error arises when the identity is read. In the second row the same broken identity
    // is present, but the handover is refused before it is looked at.
    const Case cases[] = {
        {{"--install-startup", "--takeover"}, "加载被控端身份失败"},
        {{std::string(handover_option), "not-hex", "--install-startup", "--takeover"}, "只由被控端提权重启时自己加上"},
    };
    std::string log_at_box;
    // Reads the log at the moment the box appears. Reading it after main has returned could not
    // tell whether the line was written before the box or after it.
    at_box = [&] { log_at_box = read_file(data("log") / "qv-host.log").value_or(""); };
    // With no console and no redirected output, a box is the place where the error is shown.
    console = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        recorder = {};
        // Elevated as the copy is, so the command would run here and not be passed on to a further
        // copy.
        recorder.elevated = true;
        boxes.clear();
        // Emptied so that a box that does not appear cannot pass with the text read for the
        // previous row.
        log_at_box.clear();
        EXPECT_EQ(main(c.args), 1);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_THAT(boxes[0].second, ::testing::HasSubstr(c.error));
        // The log has to hold the very text of the box, at error level, so the user finds there
        // what nobody could read on the copy's screen.
        EXPECT_THAT(log_at_box, ::testing::HasSubstr("ERROR qv_host: " + boxes[0].second)) << log_at_box;
    }
}

}  // namespace
}  // namespace qv::host
