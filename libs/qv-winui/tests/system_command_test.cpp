#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/temp_folder.hpp"
#include "qv/winui/firewall.hpp"
#include "qv/winui/system_command.hpp"
#include "win_test_support.hpp"

namespace {

using qv::testing::TempFolder;
using Calls = std::vector<std::vector<std::string>>;

// A folder standing in for the system folder, with a recording netsh.exe.
class FakeSystemFolder : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = dir_.path / "system32";
        std::filesystem::create_directories(folder_);
        std::filesystem::copy_file(qv::winui::testing::test_program_folder() / L"qv-winui-netsh-standin.exe",
                                   folder_ / L"netsh.exe");
    }

    void set_exit_code(int code) {
        ASSERT_TRUE(qv::write_file_replacing(folder_ / "exit-code.txt", std::to_string(code)));
    }

    Calls calls() const {
        Calls result;
        const auto text = qv::read_file(folder_ / "calls.txt");
        if (!text) return result;
        std::vector<std::string> current;
        for (std::size_t start = 0; start < text->size();) {
            const std::size_t end = text->find('\n', start);
            const std::string line = text->substr(start, end - start);
            if (line == "--end--") {
                result.push_back(current);
                current.clear();
            } else {
                current.push_back(line);
            }
            start = end + 1;
        }
        return result;
    }

    qv::winui::NetshRunner netsh() const {
        return [folder = folder_](std::span<const std::string> arguments) {
            return qv::winui::run_system_command(folder, "netsh", arguments);
        };
    }

    TempFolder dir_;
    std::filesystem::path folder_;
};

TEST_F(FakeSystemFolder, ArgumentsArriveExactlyAsGiven) {
    const std::vector<std::string> arguments{
        "plain", "with space", "", R"(quote"inside)", R"(C:\trailing dir\)", R"(C:\no\space\)", "\t", "名字=被控端"};
    EXPECT_TRUE(qv::winui::run_system_command(folder_, "netsh", arguments));
    EXPECT_EQ(calls(), Calls{arguments});
}

TEST_F(FakeSystemFolder, NonZeroExitOrMissingProgramIsFailure) {
    set_exit_code(1);
    EXPECT_FALSE(qv::winui::run_system_command(folder_, "netsh", std::vector<std::string>{"x"}));
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_FALSE(qv::winui::run_system_command(folder_, "schtasks", std::vector<std::string>{"x"}));
    EXPECT_FALSE(qv::winui::run_system_command(std::filesystem::path(), "netsh", std::vector<std::string>{"x"}));
}

TEST_F(FakeSystemFolder, ProgramBesideTheCallerIsNeverRun) {
    // A netsh.exe planted in the current folder and on the search path stays unused.
    const auto planted = dir_.path / "planted";
    std::filesystem::create_directories(planted);
    std::filesystem::copy_file(folder_ / L"netsh.exe", planted / L"netsh.exe");
    const auto old_dir = std::filesystem::current_path();
    std::filesystem::current_path(planted);
    qv::testing::ScopedEnv path("PATH", qv::path_text(planted) + ";" + qv::env_var("PATH").value_or(""));
    EXPECT_TRUE(qv::winui::run_system_command(folder_, "netsh", std::vector<std::string>{"real"}));
    std::filesystem::current_path(old_dir);
    EXPECT_FALSE(std::filesystem::exists(planted / "calls.txt"));
    EXPECT_EQ(calls(), Calls{{"real"}});
}

TEST_F(FakeSystemFolder, FirewallRuleIsAddedOnceForThePath) {
    const auto marker = dir_.path / "Quillvane" / "fw-rule.txt";
    const std::string program = R"(C:\Program Files\Quillvane 2\qv-host.exe)";
    ASSERT_TRUE(qv::winui::ensure_firewall_rule(qv::path_from_utf8(program), marker, netsh()));
    const Calls expected{
        {"advfirewall", "firewall", "delete", "rule", "name=Quillvane 2 被控端"},
        {"advfirewall", "firewall", "add", "rule", "name=Quillvane 2 被控端", "dir=in", "action=allow",
         "program=" + program, "enable=yes", "profile=any"},
    };
    EXPECT_EQ(calls(), expected);
    EXPECT_EQ(qv::read_file(marker).value(), program);

    ASSERT_TRUE(qv::winui::ensure_firewall_rule(qv::path_from_utf8(program), marker, netsh()));
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(FakeSystemFolder, RefusedFirewallRuleLeavesNoMarker) {
    set_exit_code(1);
    const auto marker = dir_.path / "fw-rule.txt";
    const auto result = qv::winui::ensure_firewall_rule(qv::path_from_utf8(R"(C:\qv\qv-host.exe)"), marker, netsh());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "netsh 加规则失败（多半是没有管理员权限）");
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(calls().size(), 2u);
}

TEST(SystemCommand, RunsFromTheRealSystemFolder) {
    const auto folder = qv::winui::system_folder();
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(std::filesystem::exists(folder / "cmd.exe"));
    EXPECT_TRUE(qv::winui::run_system_command("cmd", std::vector<std::string>{"/c", "exit", "0"}));
    EXPECT_FALSE(qv::winui::run_system_command("cmd", std::vector<std::string>{"/c", "exit", "3"}));
}

}  // namespace
