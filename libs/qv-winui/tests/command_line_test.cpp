#include <gtest/gtest.h>

#include <vector>

#include "qv/winui/command_line.hpp"

namespace {

TEST(CommandLine, QuotesOnlyWhatTheStandardParserWouldSplitOrStrip) {
    const std::pair<std::string, std::string> cases[] = {
        {"--listen", "--listen"},
        {"47777", "47777"},
        {R"(C:\My Files\a.txt)", R"("C:\My Files\a.txt")"},
        {"", R"("")"},  // an empty argument survives
        {"a\tb", "\"a\tb\""},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a"b)", R"("a\"b")"},                                 // a quote alone forces quoting too
        {R"(C:\dir\)", R"(C:\dir\)"},                            // backslashes are literal without quotes
        {R"(C:\my dir\)", R"("C:\my dir\\")"},                   // doubled before the closing quote
        {R"(a\"b)", R"("a\\\"b")"},                              // backslash before a quote
        {R"(\\server\share name)", R"("\\server\share name")"},  // leading backslashes stay single
        {"name=Quillvane 2 被控端", "\"name=Quillvane 2 被控端\""},
    };
    for (const auto& [argument, expected] : cases) {
        EXPECT_EQ(qv::winui::quote_windows_argument(argument), expected) << argument;
    }
}

TEST(CommandLine, JoinsArgumentsWithSingleSpaces) {
    EXPECT_EQ(qv::winui::windows_command_line(std::vector<std::string>{"--listen", "47777"}), "--listen 47777");
    EXPECT_EQ(qv::winui::windows_command_line(
                  std::vector<std::string>{"--auth-file", R"(C:\My Files\auth.json)", "", "--takeover"}),
              R"(--auth-file "C:\My Files\auth.json" "" --takeover)");
    EXPECT_EQ(qv::winui::windows_command_line(std::vector<std::string>{}), "");
}

}  // namespace
