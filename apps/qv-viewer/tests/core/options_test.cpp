#include "core/options.hpp"

#include <map>

#include <fmt/format.h>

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

Result<ViewerOptions> try_read(Args args, Sources& sources) {
    args.insert(args.begin(), "qv-viewer.exe");
    return read_viewer_options(args, sources.get());
}

ViewerOptions read(Args args, Sources& sources) {
    auto options = try_read(args, sources);
    EXPECT_TRUE(options) << options.error().display();
    return options.value_or(ViewerOptions{});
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
        {{"--seconds", "30", "--window"}, true, true, 30, true},
        {{"--seconds", "+30"}, false, false, 30, false},
        {{"--seconds", "0"}, false, false, 0, false},
        {{"--seconds", "18446744073709551615"}, false, false, 18446744073709551615u, false},
        {{"--out", "video.h264"}, false, false, 15, false},
        {{"--decode"}, false, true, 15, false},
        {{"--decode", "--auto-reconnect"}, false, true, 15, true},
        {{"--auto-reconnect", "--no-auto-reconnect"}, true, true, 0, false},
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
    const ViewerOptions from_env = read({"--reconnect-max", "0"}, plain);
    EXPECT_EQ(from_env.password, "from-env");
    EXPECT_EQ(from_env.server, "env.example:1");
    EXPECT_EQ(from_env.reconnect_max, 0u);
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

// A number that does not read is never replaced without a word: --seconds
// is refused (its default could be no limit at all), --reconnect-max says
// what it uses instead. Each value is shown as given.
TEST(ViewerOptions, NumbersThatDoNotReadAreRefusedOrNamed) {
    const std::string seconds_refusal = "--seconds 只认不带符号的整数秒数（0 表示不限时），收到「";
    const std::string reconnect_note = "--reconnect-max 只认 0 到 4294967295 的整数，收到「";
    struct Case {
        Args args;
        std::string refusal;  // empty: read, with `note` on standard error
        std::string note;
    };
    const std::vector<Case> cases = {
        {{"--seconds", "abc"}, seconds_refusal + "abc」", ""},
        {{"--seconds", "abc", "--window"}, seconds_refusal + "abc」", ""},
        {{"--seconds", "-1"}, seconds_refusal + "-1」", ""},
        {{"--seconds", ""}, seconds_refusal + "」", ""},
        {{"--seconds", "1.5"}, seconds_refusal + "1.5」", ""},
        {{"--seconds", "18446744073709551616"}, seconds_refusal + "18446744073709551616」", ""},
        {{"--reconnect-max", "-1"}, "", reconnect_note + "-1」，按 20 次处理"},
        {{"--reconnect-max", "abc"}, "", reconnect_note + "abc」，按 20 次处理"},
        {{"--reconnect-max", "4294967296"}, "", reconnect_note + "4294967296」，按 20 次处理"},
        {{"--reconnect-max", " 5"}, "", reconnect_note + " 5」，按 20 次处理"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Sources sources;
        const auto options = try_read(c.args, sources);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(options);
            EXPECT_EQ(options.error().display(), c.refusal);
            EXPECT_TRUE(sources.notes.empty());
            continue;
        }
        ASSERT_TRUE(options) << options.error().display();
        EXPECT_EQ(options->reconnect_max, default_reconnect_max);
        EXPECT_EQ(sources.notes, std::vector<std::string>{c.note});
    }
}

// Every option that takes a value is refused, named with what should follow
// it, when it is the last argument, also when it was given a value earlier.
TEST(ViewerOptions, AnOptionWithoutItsValueIsRefused) {
    ASSERT_EQ(value_options().size(), 13u);
    for (const ValueOption& option : value_options()) {
        SCOPED_TRACE(option.name);
        Sources sources;
        const auto alone = try_read({"--decode", std::string(option.name)}, sources);
        ASSERT_FALSE(alone);
        EXPECT_EQ(alone.error().display(),
                  fmt::format("{} 后面要跟 {}，但它是最后一个参数，没有值", option.name, option.value));
        // A value given once, the option repeated at the end without one.
        EXPECT_FALSE(try_read({std::string(option.name), "1", std::string(option.name)}, sources));
    }
    Sources sources;
    const auto connect = try_read({"--code", "abcdefghjk", "--connect"}, sources);
    ASSERT_FALSE(connect);
    EXPECT_EQ(connect.error().display(), "--connect 后面要跟 <ip:端口>，但它是最后一个参数，没有值");
    const auto code = try_read({"--code"}, sources);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().display(), "--code 后面要跟 <连接码>，但它是最后一个参数，没有值");
    EXPECT_TRUE(try_read({}, sources));
}

TEST(ViewerOptions, VersionAnywhere) {
    EXPECT_TRUE(wants_version(Args{"qv-viewer.exe", "--connect", "1.2.3.4:5", "-V"}));
    EXPECT_TRUE(wants_version(Args{"qv-viewer.exe", "--version"}));
    EXPECT_FALSE(wants_version(Args{"qv-viewer.exe", "-v"}));
    EXPECT_EQ(version_line(), "qv-viewer 6.0.7 (ABI v2)");
}

TEST(ViewerOptions, ConnectTargets) {
    auto target = command_line_target(Args{"x", "--connect", "10.0.0.5:47777", "--code", "abcd efg-hjk"});
    ASSERT_TRUE(target && *target);
    EXPECT_EQ(**target, ConnectTarget(DirectTarget{asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.5"), 47777),
                                                   "abcd efg-hjk"}));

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

    auto code = command_line_target(Args{"x", "--code", "abcdefghjk"});
    ASSERT_TRUE(code && *code);
    EXPECT_EQ(**code, ConnectTarget(CodeTarget{"abcdefghjk"}));
    auto dialog = command_line_target(Args{"x", "--password", "p"});
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(*dialog);
}

// A code is checked the same with --connect as alone, before anything
// connects: a fallback code that is no code is never carried or remembered.
TEST(ViewerOptions, ACodeIsCheckedBesideConnectAsAlone) {
    const struct {
        std::string code;
        std::string refusal;
    } cases[] = {
        {std::string(30000, 'a'), "连接码不合法：连接码长度应为 10 位，实际 30000 位"},
        {"123456789", "连接码不合法：连接码长度应为 10 位，实际 9 位"},
        {"abcdefghj0", "连接码不合法：连接码含有不支持的字符："},
        {"", "连接码不合法："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code.substr(0, 20));
        for (const Args& args :
             {Args{"x", "--connect", "10.0.0.5:47777", "--code", c.code}, Args{"x", "--code", c.code},
              Args{"x", "--code", c.code, "--connect", "10.0.0.5:47777"}}) {
            auto refused = command_line_target(args);
            ASSERT_FALSE(refused);
            EXPECT_TRUE(refused.error().display().starts_with(c.refusal)) << refused.error().display();
            EXPECT_LT(refused.error().display().size(), 200u);
        }
    }
}

}  // namespace
}  // namespace qv::viewer
