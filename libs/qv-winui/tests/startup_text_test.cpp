#include <gtest/gtest.h>

#include "qv/winui/build_check.hpp"
#include "qv/winui/console.hpp"

namespace {

TEST(BuildCheckText, NamesTheBuildOrSaysItIsUnknown) {
    const auto old = qv::winui::build_check_warning(17133);
    EXPECT_EQ(old.caption, "Quillvane 2 — 系统版本过低");
    EXPECT_TRUE(
        old.text.starts_with("此版本的 Quillvane 2 需要 Windows 10 1803 及以上。\n\n"
                             "检测到当前系统较旧（build 17133），无法运行。\n"))
        << old.text;

    const auto unknown = qv::winui::build_check_warning(0);
    EXPECT_TRUE(
        unknown.text.starts_with("此版本的 Quillvane 2 需要 Windows 10 1803 及以上。\n\n"
                                 "无法识别当前系统版本，无法运行。\n"))
        << unknown.text;

    for (const auto& warning : {old, unknown}) {
        // One line for the older systems, an empty line, then the download page without a line end.
        const auto tail =
            warning.text.substr(warning.text.find("，无法运行。\n") + std::string("，无法运行。\n").size());
        const auto line_end = tail.find('\n');
        const auto compat_line = tail.substr(0, line_end);
        for (const char* name : {"Windows 7", "Windows Server 2008 R2", "Windows Server 2012", "Windows 8.1"}) {
            EXPECT_NE(compat_line.find(name), std::string::npos) << name;
        }
        EXPECT_EQ(tail.substr(line_end, 2), "\n\n");
        EXPECT_TRUE(tail.substr(line_end + 2).starts_with("下载地址："));
        EXPECT_NE(tail.back(), '\n');
    }
}

TEST(ConsoleDiagnostics, LineLayout) {
    EXPECT_EQ(qv::winui::console_diagnostic_line({false, 6, false, true, true, true}),
              "attach_ok=false err=6 has_con=false out=true err=true inp=true");
    EXPECT_EQ(qv::winui::console_diagnostic_line({true, 0, true, true, false, true}),
              "attach_ok=true err=0 has_con=true out=true err=false inp=true");
}

}  // namespace
