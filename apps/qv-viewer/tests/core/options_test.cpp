#include "core/options.hpp"

#include <map>

#include <gtest/gtest.h>

namespace qv::viewer {
namespace {

using Args = std::vector<std::string>;

// Environment and settings.ini as plain maps; notes collected.
struct Sources {
    std::map<std::string, std::string> env;
    std::map<std::string, std::string, std::less<>> settings;
    std::vector<std::string> notes;

    OptionSources get() {
        return OptionSources{[this](const char* name) -> std::optional<std::string> {
                                 auto found = env.find(name);
                                 return found == env.end() ? std::nullopt : std::optional(found->second);
                             },
                             [this](std::string_view key) -> std::optional<std::string> {
                                 auto found = settings.find(key);
                                 return found == settings.end() ? std::nullopt : std::optional(found->second);
                             },
                             [this](std::string_view line) { notes.emplace_back(line); }};
    }
};

ViewerOptions read(Args args, Sources& sources) {
    args.insert(args.begin(), "qv-viewer.exe");
    return read_viewer_options(args, sources.get());
}

TEST(ViewerOptions, NoArgumentsIsAWindowedRunWithDefaults) {
    Sources sources;
    const ViewerOptions options = read({}, sources);
    EXPECT_EQ(options, ViewerOptions{.server = default_signal_server()});
    EXPECT_TRUE(options.window && options.decode && options.auto_reconnect && options.clipboard);
    EXPECT_EQ(options.seconds, 0u);
    EXPECT_EQ(options.reconnect_max, 20u);
    EXPECT_EQ(options.quality, 2);
    EXPECT_EQ(options.priority, 1);
    EXPECT_FALSE(options.quality_explicit || options.priority_explicit);
    EXPECT_TRUE(sources.notes.empty());
}

struct ModeCase {
    Args args;
    bool window;
    bool decode;
    std::uint64_t seconds;
    bool auto_reconnect;
};

TEST(ViewerOptions, HeadlessWindowedTimeLimitAndReconnectTable) {
    const std::vector<ModeCase> cases = {
        {{"--seconds", "abc"}, false, false, 15, false},
        {{"--seconds", "30", "--window"}, true, true, 30, true},
        {{"--seconds", "+30"}, false, false, 30, false},
        {{"--seconds", "-1"}, false, false, 15, false},
        {{"--seconds", "18446744073709551616"}, false, false, 15, false},
        {{"--out", "video.h264"}, false, false, 15, false},
        {{"--decode"}, false, true, 15, false},
        {{"--decode", "--auto-reconnect"}, false, true, 15, true},
        {{"--auto-reconnect", "--no-auto-reconnect"}, true, true, 0, false},
        {{"--seconds"}, true, true, 0, true},  // last argument: no value
        {{"--out"}, true, true, 0, true},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Sources sources;
        const ViewerOptions options = read(c.args, sources);
        EXPECT_EQ(options.window, c.window);
        EXPECT_EQ(options.decode, c.decode);
        EXPECT_EQ(options.seconds, c.seconds);
        EXPECT_EQ(options.auto_reconnect, c.auto_reconnect);
    }
}

TEST(ViewerOptions, ValuesFlagsAndEnvironment) {
    Sources sources;
    sources.env = {{"QV_SIGNAL", ""}, {"QV_PASSWORD", "from-env"}, {"QV_NO_PROMPT", "0"}, {"QV_STRICT_IDENTITY", ""}};
    const ViewerOptions options =
        read({"--password",      "",           "--send-file",    "a.txt",        "--x",          "--send-file",
              "--send-file",     "b",          "--pin-fp",       "AB:CD",        "--trust-file", "hosts.txt",
              "--reconnect-max", "4294967295", "--send-keys",    "--lan",        "--no-server",  "--lan",
              "--tcp",           "--no-relay", "--no-clipboard", "--input-test", "--unknown"},
             sources);
    // An empty QV_SIGNAL counts as unset, as on the host: the build's server, not one named empty.
    EXPECT_EQ(options.server, default_signal_server());
    EXPECT_FALSE(options.server_named);
    EXPECT_EQ(options.password, std::optional<std::string>(""));
    EXPECT_EQ(options.send_files, (std::vector<std::string>{"a.txt", "--send-file", "b"}));
    EXPECT_EQ(options.pin_fp, "AB:CD");
    EXPECT_EQ(options.trust_file, fs::path("hosts.txt"));
    EXPECT_EQ(options.reconnect_max, 4294967295u);
    EXPECT_EQ(options.send_keys, "--lan");
    EXPECT_TRUE(options.lan && options.no_server && options.tcp && options.no_relay && options.input_test);
    EXPECT_TRUE(options.no_prompt && options.strict_identity);
    EXPECT_FALSE(options.clipboard);

    Sources plain;
    plain.env = {{"QV_PASSWORD", "from-env"}, {"QV_SIGNAL", "env.example:1"}};
    const ViewerOptions from_env = read({"--reconnect-max", "4294967296"}, plain);
    EXPECT_EQ(from_env.password, "from-env");
    EXPECT_EQ(from_env.server, "env.example:1");
    EXPECT_EQ(from_env.reconnect_max, 20u);
    EXPECT_EQ(read({"--server", "cli.example:2"}, plain).server, "cli.example:2");
    EXPECT_FALSE(from_env.no_prompt || from_env.strict_identity);
}

TEST(ViewerOptions, QualityAndPriorityWords) {
    EXPECT_EQ(parse_quality("HIGH"), 0);
    EXPECT_EQ(parse_quality(" \t1080p标清\u3000"), 2);
    EXPECT_EQ(parse_quality("720P"), 1);
    EXPECT_EQ(parse_quality("high_fps"), 3);
    EXPECT_EQ(parse_quality("1080P 标清"), quality_unrecognised);
    EXPECT_EQ(parse_priority(" Smooth "), 1);
    EXPECT_EQ(parse_priority("文字优先"), 0);
    EXPECT_EQ(parse_priority("fast"), priority_unrecognised);
}

TEST(ViewerOptions, QualityFromOptionSettingsOrDefault) {
    Sources windowed;
    windowed.settings = {{"quality", "low"}, {"fps", "sharpen"}};
    const ViewerOptions from_settings = read({}, windowed);
    EXPECT_EQ(from_settings.quality, 1);
    EXPECT_EQ(from_settings.priority, 0);
    EXPECT_TRUE(from_settings.quality_explicit && from_settings.priority_explicit);

    // Headless runs ignore settings.ini; an unknown option word still counts as chosen.
    const ViewerOptions headless = read({"--decode", "--quality", "best", "--fps", "fast"}, windowed);
    EXPECT_EQ(headless.quality, 2);
    EXPECT_EQ(headless.priority, 1);
    EXPECT_TRUE(headless.quality_explicit && headless.priority_explicit);
    ASSERT_EQ(windowed.notes.size(), 2u);
    EXPECT_EQ(windowed.notes[0],
              "--quality 只认 high / std1080 / low（也接受 1080p高清 / 1080p标清 / 720p标清），"
              "收到「best」，按 1080P 标清处理");
    EXPECT_EQ(windowed.notes[1], "--fps 只认 smooth / sharpen（也接受 流畅 / 文字），收到「fast」，按流畅优先处理");

    // Windowed: an unknown option word falls back to the remembered setting.
    const ViewerOptions fallback = read({"--quality", "best", "--fps", "流畅"}, windowed);
    EXPECT_EQ(fallback.quality, 1);
    EXPECT_EQ(fallback.priority, 1);

    Sources unknown_setting;
    unknown_setting.settings = {{"quality", "ultra"}};
    EXPECT_FALSE(read({}, unknown_setting).quality_explicit);
}

TEST(ViewerOptions, VersionAnywhere) {
    EXPECT_TRUE(wants_version(Args{"qv-viewer.exe", "--connect", "1.2.3.4:5", "-V"}));
    EXPECT_TRUE(wants_version(Args{"qv-viewer.exe", "--version"}));
    EXPECT_FALSE(wants_version(Args{"qv-viewer.exe", "-v"}));
    EXPECT_EQ(version_line(), "qv-viewer 6.0.7 (ABI v2)");
}

TEST(ViewerOptions, ConnectTargets) {
    auto target = command_line_target(Args{"x", "--connect", "10.0.0.5:47777", "--code", "123 456 789"});
    ASSERT_TRUE(target && *target);
    EXPECT_EQ(**target, ConnectTarget(DirectTarget{asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.5"), 47777),
                                                   "123 456 789"}));

    auto v6 = command_line_target(Args{"x", "--connect", "[::1]:9"});
    ASSERT_TRUE(v6 && *v6);
    EXPECT_EQ(std::get<DirectTarget>(**v6).address, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 9));
    EXPECT_FALSE(std::get<DirectTarget>(**v6).code);

    for (const char* bad : {"10.0.0.5", "10.0.0.5:", "10.0.0.5:65536", "10.0.0.5:+1", "host:1", "::1:9", "[::1]",
                            "[::1%1]:9", "1.2.3:4", "01.2.3.4:5", "1.2.3.256:5", "1.2.3.4.5:6", ""}) {
        SCOPED_TRACE(bad);
        auto failed = command_line_target(Args{"x", "--connect", bad});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "--connect 需要 ip:port");
        EXPECT_EQ(failed.error().causes(), std::vector<std::string>{"invalid socket address syntax"});
    }

    // --connect as the last argument has no value: the code, else the dialog.
    auto code = command_line_target(Args{"x", "--code", "123456789", "--connect"});
    ASSERT_TRUE(code && *code);
    EXPECT_EQ(**code, ConnectTarget(CodeTarget{"123456789"}));
    auto dialog = command_line_target(Args{"x", "--connect"});
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(*dialog);
}

}  // namespace
}  // namespace qv::viewer
