// The option readers and the autostart command line, as tables.
#include <gtest/gtest.h>

#include "base/options.hpp"
#include "qv/signal/client.hpp"
#include "qv/testing/environment.hpp"
#include "system/autostart.hpp"

namespace qv::host {
namespace {

TEST(Options, U32Readers) {
    struct Case {
        Args args;
        std::optional<std::uint32_t> value;
    };
    // The value must be a whole unsigned number: one leading plus is accepted, while a minus, a
    // lone sign or trailing text is not. 4294967295 is the largest 32-bit value, and one more
    // gives nothing rather than wrapping to 0. The name must match exactly, so another case or the
    // --fps=7 form does not count.
    const std::vector<Case> cases = {
        {{"p", "--fps", "30"}, 30},
        {{"p", "--fps", "+40"}, 40},
        {{"p", "--fps", "abc"}, std::nullopt},
        {{"p", "--fps", ""}, std::nullopt},
        {{"p", "--fps", "+"}, std::nullopt},
        {{"p", "--fps", "-"}, std::nullopt},
        {{"p", "--fps", "-5"}, std::nullopt},
        {{"p", "--fps", "4294967295"}, 4294967295u},
        {{"p", "--fps", "4294967296"}, std::nullopt},
        {{"p", "--fps", "30x"}, std::nullopt},
        {{"p", "--fps"}, std::nullopt},
        {{"p", "--fps", "7", "--fps", "9"}, 7},  // the first occurrence decides
        {{"p", "--FPS", "7"}, std::nullopt},
        {{"p", "--fps=7"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(arg_u32(c.args, "--fps"), c.value) << ::testing::PrintToString(c.args);
}

TEST(Options, ValuesFlagsAndSendFiles) {
    // Counting from 0, --send-file stands at 3, 5, 6 and 8. Their values are the words at 4, 6 and
    // 7; the last has none and adds nothing.
    const Args args = {"p", "--server", "--tcp", "--send-file", "a", "--send-file", "--send-file", "b", "--send-file"};
    // A value is simply the next word, even one that looks like an option. The same --tcp
    // therefore also counts as a present flag below.
    EXPECT_EQ(arg_value(args, "--server"), "--tcp");
    EXPECT_TRUE(flag_present(args, "--tcp"));
    EXPECT_FALSE(flag_present(args, "--no-relay"));
    EXPECT_TRUE(flag_present(args, "p")) << "the program path counts";
    EXPECT_EQ(arg_value(Args{"p", "--server"}, "--server"), std::nullopt);
    // a; then the value "--send-file" (taken) is itself an option whose value is "b".
    EXPECT_EQ(find_send_file_args(args), (std::vector<std::string>{"a", "--send-file", "b"}));
    EXPECT_TRUE(find_send_file_args(Args{"p", "--send-file"}).empty());
}

TEST(Options, DeadlineAndServer) {
    // The time is passed in, so the expected deadline can be compared exactly without a tolerance.
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(deadline_from_secs(std::nullopt, now), std::nullopt);
    // Zero seconds means no limit, the same as a missing option, not a deadline that has already
    // passed.
    EXPECT_EQ(deadline_from_secs(0u, now), std::nullopt);
    EXPECT_EQ(deadline_from_secs(5u, now), now + std::chrono::seconds(5));

    {
        qv::testing::ScopedEnv unset{"QV_SIGNAL", std::nullopt};
        EXPECT_EQ(server_from_env(std::nullopt), std::nullopt);
        // The server the rendezvous reaches (the build's), not a name of its own.
        const auto built_in = qv::signal::built_in_signal_server();
        // A build may have no server of its own; the default is then an empty string.
        EXPECT_EQ(default_server(std::nullopt), built_in ? built_in->address : std::string());
    }
    {
        // An empty value names no server, as the viewer reads it.
        qv::testing::ScopedEnv empty{"QV_SIGNAL", ""};
        EXPECT_EQ(server_from_env(std::nullopt), std::nullopt);
    }
    qv::testing::ScopedEnv set{"QV_SIGNAL", "env.example:9"};
    EXPECT_EQ(server_from_env(std::nullopt), "env.example:9");
    // The command line wins over the environment variable that is still set here.
    EXPECT_EQ(server_from_env("cli.example:1"), "cli.example:1");
}

TEST(Autostart, KeptArguments) {
    struct Case {
        Args args;
        Args kept;
    };
    // A dropped option takes its value with it: --listen goes together with 5000, so no stray word
    // is left in the command line. An option that needs a value but has none is dropped too.
    // --code is not kept, while --code-file and --new-code are.
    const std::vector<Case> cases = {
        {{"--fps", "30", "--listen", "5000", "--no-skip", "--server", "s:1"},
         {"--fps", "30", "--no-skip", "--server", "s:1"}},
        {{"--fps"}, {}},
        {{"--no-server", "--fps"}, {"--no-server"}},
        {{"--auth-file", "--no-skip"}, {"--auth-file", "--no-skip"}},  // a value is not looked at as an option
        {{"--takeover", "--no-elevate", "--kbps", "900", "--seconds", "9", "--code", "x", "--tcp", "--no-relay"}, {}},
        {{"--monitor", "1", "--code-file", "c", "--identity-file", "i", "--new-code"},
         {"--monitor", "1", "--code-file", "c", "--identity-file", "i", "--new-code"}},
    };
    for (const auto& c : cases) EXPECT_EQ(autostart_args(c.args), c.kept) << ::testing::PrintToString(c.args);
}

TEST(Autostart, CommandLineQuotesTheStandardWay) {
    const fs::path program = path_from_utf8("C:\\Program Files\\Quillvane\\qv-host.exe");
    // --autostart comes first after the program, and only words that need quotes get them: the
    // path with a space does, 30 does not.
    EXPECT_EQ(autostart_command_line(program, Args{"--auth-file", "C:\\my data\\a.json", "--fps", "30"}),
              "\"C:\\Program Files\\Quillvane\\qv-host.exe\" --autostart --auth-file \"C:\\my data\\a.json\" --fps 30");
    // The --autostart already among the arguments is not written twice. An inner quote is escaped
    // with a backslash, and an empty value becomes a pair of quotes, or the option before it would
    // lose its value.
    EXPECT_EQ(autostart_command_line(program, Args{"--takeover", "--autostart", "--code-file", "a\"b", "--server", ""}),
              "\"C:\\Program Files\\Quillvane\\qv-host.exe\" --autostart --code-file \"a\\\"b\" --server \"\"");
    // The backslash before the closing quote is doubled; a single one would turn that quote into a
    // literal character and leave the argument open.
    EXPECT_EQ(autostart_command_line(program, Args{"--code-file", "C:\\dir with space\\"}),
              "\"C:\\Program Files\\Quillvane\\qv-host.exe\" --autostart --code-file \"C:\\dir with space\\\\\"");
}

TEST(Autostart, HighestPrivilegesOnlyBelowProtectedFolders) {
    const std::vector<fs::path> folders = {path_from_utf8("C:\\Program Files"),
                                           path_from_utf8("C:\\Windows\\System32")};
    struct Case {
        const char* program;
        bool protected_place;
    };
    // Letter case is ignored, and whole folder names are compared: Program Files2 begins with the
    // same text but is another folder. A protected folder itself does not count as being below it.
    const std::vector<Case> cases = {
        {"C:\\Program Files\\Quillvane\\qv-host.exe", true}, {"c:\\program files\\Quillvane\\qv-host.exe", true},
        {"C:\\Windows\\System32\\qv-host.exe", true},        {"C:\\Program Files2\\qv-host.exe", false},
        {"C:\\Users\\me\\Downloads\\qv-host.exe", false},    {"C:\\Program Files", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(program_in_protected_folder(path_from_utf8(c.program), folders), c.protected_place) << c.program;
    }
    // The command line is passed as one argument with its own quotes inside. The two forms differ
    // only in /rl HIGHEST; /f replaces an existing task of that name without asking.
    EXPECT_EQ(schtasks_create_args("\"x\" --autostart", true),
              (Args{"/create", "/tn", "Quillvane2 Host", "/tr", "\"x\" --autostart", "/sc", "onlogon", "/rl", "HIGHEST",
                    "/f"}));
    EXPECT_EQ(schtasks_create_args("\"x\" --autostart", false),
              (Args{"/create", "/tn", "Quillvane2 Host", "/tr", "\"x\" --autostart", "/sc", "onlogon", "/f"}));
}

}  // namespace
}  // namespace qv::host
