#include <gtest/gtest.h>

#include <vector>

#include "qv/core/files.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/temp_folder.hpp"
#include "qv/winui/firewall.hpp"

namespace {

using qv::testing::ScopedEnv;
using qv::testing::TempFolder;
using Calls = std::vector<std::vector<std::string>>;

struct RecordingNetsh {
    Calls calls;
    bool add_succeeds = true;
    qv::winui::NetshRunner runner() {
        return [this](std::span<const std::string> arguments) {
            calls.emplace_back(arguments.begin(), arguments.end());
            return arguments[2] == "add" ? add_succeeds : false;
        };
    }
};

Calls delete_then_add(const std::string& program) {
    return {
        {"advfirewall", "firewall", "delete", "rule", "name=Quillvane 2 被控端"},
        {"advfirewall", "firewall", "add", "rule", "name=Quillvane 2 被控端", "dir=in", "action=allow",
         "program=" + program, "enable=yes", "profile=any"},
    };
}

TEST(Firewall, AddsTheRuleOnceAndRemembersThePath) {
    TempFolder dir;
    const auto marker = dir.path / "Quillvane" / "fw-rule.txt";  // its folder does not exist yet
    const std::string program = R"(C:\Program Files\Quillvane 2\qv-host.exe)";
    RecordingNetsh netsh;

    ASSERT_TRUE(qv::winui::ensure_firewall_rule(qv::path_from_utf8(program), marker, netsh.runner()));
    EXPECT_EQ(netsh.calls, delete_then_add(program));  // the path with spaces is one argument
    EXPECT_EQ(qv::read_file(marker).value(), program);

    netsh.calls.clear();
    ASSERT_TRUE(qv::winui::ensure_firewall_rule(qv::path_from_utf8(program), marker, netsh.runner()));
    EXPECT_TRUE(netsh.calls.empty());
}

TEST(Firewall, MarkerWithLineEndStillMatchesAndAnotherPathAddsAgain) {
    TempFolder dir;
    const auto marker = dir.path / "fw-rule.txt";
    RecordingNetsh netsh;
    ASSERT_TRUE(qv::write_file_replacing(marker, "D:\\qv\\qv-host.exe\r\n"));
    ASSERT_TRUE(qv::winui::ensure_firewall_rule(qv::path_from_utf8("D:\\qv\\qv-host.exe"), marker, netsh.runner()));
    EXPECT_TRUE(netsh.calls.empty());

    ASSERT_TRUE(qv::winui::ensure_firewall_rule(qv::path_from_utf8("E:\\moved\\qv-host.exe"), marker, netsh.runner()));
    EXPECT_EQ(netsh.calls, delete_then_add("E:\\moved\\qv-host.exe"));
    EXPECT_EQ(qv::read_file(marker).value(), "E:\\moved\\qv-host.exe");
}

TEST(Firewall, FailedAddLeavesMarkerAndReportsTheFixedText) {
    TempFolder dir;
    const auto marker = dir.path / "fw-rule.txt";
    ASSERT_TRUE(qv::write_file_replacing(marker, "D:\\old\\qv-host.exe"));
    RecordingNetsh netsh;
    netsh.add_succeeds = false;

    const auto result =
        qv::winui::ensure_firewall_rule(qv::path_from_utf8("D:\\new\\qv-host.exe"), marker, netsh.runner());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "netsh 加规则失败（多半是没有管理员权限）");
    EXPECT_EQ(netsh.calls.size(), 2u);
    EXPECT_EQ(qv::read_file(marker).value(), "D:\\old\\qv-host.exe");
}

TEST(Firewall, MarkerLivesInTheApplicationDataFolder) {
    ScopedEnv appdata("APPDATA", "/roaming");
    EXPECT_EQ(qv::winui::firewall_marker_path(), qv::fs::path("/roaming") / "Quillvane" / "fw-rule.txt");
}

}  // namespace
