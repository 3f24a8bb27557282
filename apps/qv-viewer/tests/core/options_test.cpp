/*
 * Checks how the viewer turns its command line, environment variables and stored settings into
 * options, and how it words refusals and notices. A test fills a Sources object with plain maps,
 * passes it through read or try_read to read_viewer_options, then compares the options, the error
 * text and the lines the callbacks collected. The target tests call command_line_target directly
 * with a full argument list, program name included, because it takes no sources. Many messages are
 * compared as whole text, so a change of wording in the parser has to be made here as well.
 */
#include "core/options.hpp"

#include <map>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "qv/core/utf.hpp"
#include "qv/signal/client.hpp"

namespace qv::viewer {
namespace {

using Args = std::vector<std::string>;

// Environment and settings.ini as plain maps; notes collected.
struct Sources {
    // A name missing from the map reads as unset, while one mapped to an empty string reads as set
    // but empty; several tests depend on that difference.
    std::map<std::string, std::string> env;
    // The transparent comparator lets find take the string_view key without building a string
    // first.
    std::map<std::string, std::string, std::less<>> settings;
    // Nothing clears this between reads, so a Sources used for two reads holds the notes of both,
    // in order.
    std::vector<std::string> notes;

    // The callbacks capture this, so the Sources object has to stay alive and in place for as long
    // as the returned OptionSources is used.
    OptionSources get() {
        return OptionSources{[this](const char* name) -> std::optional<std::string> {
                                 auto found = env.find(name);
                                 return found == env.end() ? std::nullopt : std::optional(found->second);
                             },
                             [this](std::string_view key) -> std::optional<std::string> {
                                 auto found = settings.find(key);
                                 return found == settings.end() ? std::nullopt : std::optional(found->second);
                             },
                             [this](std::string_view line) { notes.emplace_back(line); },
                             [this](std::string_view key, std::string_view value, std::string_view accepted,
                                    std::string_view instead) {
                                 // Joined into one string so that a test can compare key, value,
                                 // accepted words and replacement at once, as in "fps=fast|smooth
                                 // / sharpen|按流畅优先处理".
                                 unusable.push_back(fmt::format("{}={}|{}|{}", key, value, accepted, instead));
                             }};
    }
    std::vector<std::string> unusable;  // settings that did not read
};

// Takes the arguments by value so the program name can be put in front, as a process receives
// them. A refusal is returned to the caller, which makes this the helper for tests that expect
// one.
Result<ViewerOptions> try_read(Args args, Sources& sources) {
    args.insert(args.begin(), "qv-viewer.exe");
    return read_viewer_options(args, sources.get());
}

// For command lines that must be accepted. EXPECT_TRUE does not end the test, so a refusal is
// reported with its text and the test goes on with default options instead of reading an empty
// result.
ViewerOptions read(Args args, Sources& sources) {
    auto options = try_read(args, sources);
    EXPECT_TRUE(options) << options.error().display();
    return options.value_or(ViewerOptions{});
}

TEST(ViewerOptions, NoArgumentsIsAWindowedRunWithDefaults) {
    Sources sources;
    const ViewerOptions options = read({}, sources);
    // Compares the whole struct: server is the one member set here, the others keep their own
    // defaults, so parsing no arguments must not alter them.
    EXPECT_EQ(options, ViewerOptions{.server = default_signal_server()});
    EXPECT_TRUE(options.window && options.decode && options.auto_reconnect && options.clipboard);
    // Zero means no time limit.
    EXPECT_EQ(options.seconds, 0u);
    EXPECT_EQ(options.reconnect_max, 20u);
    EXPECT_EQ(options.quality, 2);
    EXPECT_EQ(options.priority, 1);
    EXPECT_FALSE(options.quality_explicit || options.priority_explicit);
    EXPECT_TRUE(sources.notes.empty());
}

// One command line and the run mode expected from it.
struct ModeCase {
    Args args;
    bool window;
    bool decode;
    std::uint64_t seconds;
    bool auto_reconnect;
};

// In these rows --seconds, --out or --decode makes the run headless, and --window brings back
// window, decoding and reconnecting while keeping the limit. A headless run given no --seconds
// gets 15: "--decode" alone yields no window, decoding on, 15 seconds and no reconnecting. The
// long number is the largest 64-bit value, which must still read.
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
        // Fresh for each row, so nothing collected for one command line carries over to the next.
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
    // The blank QV_SIGNAL counts as unset, but the empty QV_STRICT_IDENTITY counts as on: a switch
    // needs only to be present, a server needs a usable value.
    sources.env = {{"QV_SIGNAL", " "}, {"QV_PASSWORD", "from-env"}, {"QV_NO_PROMPT", "1"}, {"QV_STRICT_IDENTITY", ""}};
    // The words --x and --unknown are no options of the viewer and must not stop the read, nor may
    // giving --lan twice. --send-file adds to a list, in the order given.
    const ViewerOptions options =
        read({"--password", "", "--send-file", "a.txt", "--x", "--send-file", "b", "--pin-fp", "AB:CD",
              "--trust-file", "hosts.txt", "--reconnect-max", "4294967295", "--send-keys", "lan", "--lan",
              "--no-server", "--lan", "--no-relay", "--no-clipboard", "--input-test", "--unknown"},
             sources);
    // An empty (or blank) QV_SIGNAL counts as unset, as on the host: the build's server, not one named empty.
    EXPECT_EQ(options.server, default_signal_server());
    EXPECT_FALSE(options.server_named);
    // An empty password on the command line is still a given value, so "from-env" must not take
    // its place.
    EXPECT_EQ(options.password, std::optional<std::string>(""));
    EXPECT_EQ(options.send_files, (std::vector<std::string>{"a.txt", "b"}));
    EXPECT_EQ(options.pin_fp, "AB:CD");
    EXPECT_EQ(options.trust_file, fs::path("hosts.txt"));
    // The largest 32-bit value, accepted as it stands; one more is refused a few tests below.
    EXPECT_EQ(options.reconnect_max, 4294967295u);
    EXPECT_EQ(options.send_keys, "lan");
    EXPECT_TRUE(options.lan && options.no_server && options.no_relay && options.input_test);
    EXPECT_TRUE(options.no_prompt && options.strict_identity);
    EXPECT_FALSE(options.clipboard);

    // With no matching option the environment supplies the values, and the white space around the
    // server is trimmed: " env.example:1\t" becomes "env.example:1".
    Sources plain;
    plain.env = {{"QV_PASSWORD", "from-env"}, {"QV_SIGNAL", " env.example:1\t"}};
    const ViewerOptions from_env = read({"--reconnect-max", "0"}, plain);
    EXPECT_EQ(from_env.password, "from-env");
    EXPECT_EQ(from_env.server, "env.example:1");
    EXPECT_EQ(from_env.reconnect_max, 0u);
    // The same environment still names a server here, so this shows that the option wins over the
    // variable.
    EXPECT_EQ(read({"--server", "cli.example:2"}, plain).server, "cli.example:2");
    EXPECT_FALSE(from_env.no_prompt || from_env.strict_identity);
}

// The environment switches: an off-word means off, any other value (the
// empty one too) on; unset is off.
TEST(ViewerOptions, EnvironmentSwitchesHonourTheOffWords) {
    // " OFF " shows that case and surrounding blanks are ignored, and "0x" that an off-word has to
    // match whole, not just at its start.
    const struct {
        std::optional<std::string> value;
        bool on;
    } rows[] = {
        {std::nullopt, false}, {"0", false},  {"false", false}, {"No", false}, {" OFF ", false},
        {"1", true},           {"", true},    {"yes", true},    {"on", true},  {"0x", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value.value_or("(unset)"));
        Sources sources;
        // An unset row adds no entry at all; an empty string in its place would switch both on.
        if (row.value) sources.env = {{"QV_STRICT_IDENTITY", *row.value}, {"QV_NO_PROMPT", *row.value}};
        const ViewerOptions options = read({}, sources);
        EXPECT_EQ(options.strict_identity, row.on);
        EXPECT_EQ(options.no_prompt, row.on);
        // The shared function gets the same row directly, which ties both switches to its one
        // rule.
        EXPECT_EQ(cli::switch_on(row.value), row.on);
    }
}

// A variable's value the viewer cannot use is named once at start with what
// runs instead; a cut echo keeps a mistyped variable to one line.
TEST(ViewerOptions, EnvironmentValuesItCannotUseAreNamed) {
    // The notes differ only in the variable's name and the echoed value, so the common endings are
    // kept here and joined on in each row.
    const std::string log_note =
        "不认识（要 off / error / warn / info / debug / trace，或逗号分隔的 目标=级别），日志按 info 记录";
    const std::string port_note = "不是 1 到 65535 之间的端口，TCP 打洞改从默认的 48220 端口开始";
    // The temporary folder depends on the machine running the test, so the expected text is built
    // at run time.
    const std::string appdata_note =
        "，程序的文件改放在 " + path_text(fs::temp_directory_path() / "Quillvane") + "，以前记下的都不在那里";
    // A row without a note expects silence. The 20000-character value must come back as its first
    // 80 characters and the cut mark, and the tab in APPDATA as the visible text \x09.
    const struct {
        const char* name;
        std::string value;
        std::optional<std::string> note;
    } rows[] = {
        {"QV_LOG", "verbose", "环境变量 QV_LOG 的值「verbose」" + log_note},
        {"QV_LOG", std::string(20000, 'x'), "环境变量 QV_LOG 的值「" + std::string(80, 'x') + "…（已截断）」" + log_note},
        {"QV_LOG", "debug", {}},
        {"QV_LOG", " warn ", {}},
        {"QV_LOG", "qv_net=debug,info", {}},
        {"QV_LOG", "", {}},
        {"QV_TCP_PORT_BASE", "abc", "环境变量 QV_TCP_PORT_BASE 的值「abc」" + port_note},
        {"QV_TCP_PORT_BASE", " 0 ", "环境变量 QV_TCP_PORT_BASE 的值「0」" + port_note},
        {"QV_TCP_PORT_BASE", " 50000 ", {}},
        {"QV_TCP_PORT_BASE", "", {}},
        {"QV_DECODER", "ffmpeg",
         "环境变量 QV_DECODER 的值「ffmpeg」不认识（只认 openh264 或 mf），先用 Media Foundation 解码，不行再用 OpenH264"},
        {"QV_DECODER", " OpenH264 ", {}},
        {"QV_DECODER", "MF", {}},
        {"QV_DECODER", "", {}},
        // A blank APPDATA moves the known hosts away from those kept so far.
        {"APPDATA", "", "环境变量 APPDATA 的值「」是空白" + appdata_note},
        {"APPDATA", " \t", "环境变量 APPDATA 的值「 \\x09」是空白" + appdata_note},
        {"APPDATA", "C:\\Users\\li\\AppData\\Roaming", {}},
    };
    for (const auto& row : rows) {
        // Only the start of the value goes into the trace, as one row is 20000 characters long.
        SCOPED_TRACE(std::string(row.name) + "=" + row.value.substr(0, 20));
        Sources sources;
        // Each row sets a single variable and leaves the rest unset, so an unset variable, APPDATA
        // included, must not cause a note of its own.
        sources.env = {{row.name, row.value}};
        (void)read({}, sources);
        // Comparing the whole list also catches a note given twice or a second one from elsewhere.
        EXPECT_EQ(sources.notes, row.note ? std::vector{*row.note} : std::vector<std::string>{});
    }
}

// QV_FORCE_RELAY where no relay can be had is named at start, as every
// variable that cannot take effect is; where it can, nothing is said.
TEST(ViewerOptions, AForcedRelayWithoutASignallingServerIsNamed) {
    // The expected reason depends on the build: with a built-in server --no-server is what rules
    // out the relay, without one the build itself is.
    const bool build_has_server = qv::signal::built_in_signal_server().has_value();
    const std::string why = build_has_server ? "--no-server 不经信令服务器，也就没有中转可走"
                                             : "这个版本没有信令服务器，也就没有中转可走（只走局域网和直连）";
    Sources forced;
    // Set but empty counts as on, as for the other switches, so the note echoes an empty value.
    forced.env = {{"QV_FORCE_RELAY", ""}};
    (void)read({"--no-server", "--connect", "10.0.0.5:47777"}, forced);
    EXPECT_EQ(forced.notes, std::vector<std::string>{"环境变量 QV_FORCE_RELAY 的值「」用不上，" + why});
    Sources off;
    // An off-word asks for no relay, so there is nothing to report even though none could be had.
    off.env = {{"QV_FORCE_RELAY", "off"}};
    (void)read({"--no-server", "--connect", "10.0.0.5:47777"}, off);
    EXPECT_TRUE(off.notes.empty());
}

TEST(ViewerOptions, QualityAndPriorityWords) {
    EXPECT_EQ(parse_quality("HIGH"), 0);
    // White space around the word is trimmed, the ideographic space U+3000 included.
    EXPECT_EQ(parse_quality(" \t1080p标清\u3000"), 2);
    EXPECT_EQ(parse_quality("720P"), 1);
    EXPECT_EQ(parse_quality("high_fps"), 3);
    // Only the ends are trimmed: the space inside makes this a different word, though "1080p标清"
    // reads as 2.
    EXPECT_EQ(parse_quality("1080P 标清"), quality_unrecognised);
    EXPECT_EQ(parse_priority(" Smooth "), 1);
    EXPECT_EQ(parse_priority("文字优先"), 0);
    // Unknown words get a value of their own, so the caller can tell them from a real choice and
    // pick the fallback itself.
    EXPECT_EQ(parse_priority("fast"), priority_unrecognised);
}

TEST(ViewerOptions, QualityFromOptionSettingsOrDefault) {
    Sources windowed;
    // Both words differ from the defaults (low is 1 and not 2, sharpen is 0 and not 1), so the
    // checks show whether the settings were used.
    windowed.settings = {{"quality", "low"}, {"fps", "sharpen"}};
    const ViewerOptions from_settings = read({}, windowed);
    EXPECT_EQ(from_settings.quality, 1);
    EXPECT_EQ(from_settings.priority, 0);
    // A stored word that reads counts as chosen, just like an option.
    EXPECT_TRUE(from_settings.quality_explicit && from_settings.priority_explicit);

    // Headless runs ignore settings.ini; an unknown option word still counts as chosen.
    const ViewerOptions headless = read({"--decode", "--quality", "best", "--fps", "fast"}, windowed);
    // The default 2, not the stored 1: a headless run must not pick up the remembered quality.
    EXPECT_EQ(headless.quality, 2);
    EXPECT_EQ(headless.priority, 1);
    EXPECT_TRUE(headless.quality_explicit && headless.priority_explicit);
    // ASSERT, because the indexing below needs both entries. The total of two also shows that the
    // first read with these sources left no note.
    ASSERT_EQ(windowed.notes.size(), 2u);
    EXPECT_EQ(windowed.notes[0],
              "--quality 只认 high / std1080 / low（也接受 1080p高清 / 1080p标清 / 720p标清），"
              "收到「best」，按 1080P 标清处理");
    EXPECT_EQ(windowed.notes[1], "--fps 只认 smooth / sharpen（也接受 流畅 / 文字），收到「fast」，按流畅优先处理");

    // A word is echoed as every value is: printable, and cut after 80 characters.
    Sources long_word;
    (void)read({"--decode", "--quality", "\x1b[31m" + std::string(100, 'x')}, long_word);
    // The cut counts characters of the value before escaping: the escape sequence is 5 and the x's
    // kept are 75, which makes 80, although the escape character itself is shown as four
    // characters.
    ASSERT_EQ(long_word.notes.size(), 1u);
    EXPECT_NE(long_word.notes[0].find("收到「\\x1b[31m" + std::string(75, 'x') + std::string(cut_mark) + "」"),
              std::string::npos)
        << long_word.notes[0];

    // Windowed: an unknown option word falls back to the remembered setting.
    const ViewerOptions fallback = read({"--quality", "best", "--fps", "流畅"}, windowed);
    // The same unknown word that gave 2 in the headless run gives the stored low, 1, here. The
    // readable --fps word wins over the stored sharpen.
    EXPECT_EQ(fallback.quality, 1);
    EXPECT_EQ(fallback.priority, 1);

    // A stored word that does not read is named (the log says it), and the default runs.
    Sources unknown_setting;
    // Neither word is known, so both settings must be reported and neither may take effect.
    unknown_setting.settings = {{"quality", "ultra"}, {"fps", "fast"}};
    const ViewerOptions from_unknown = read({}, unknown_setting);
    // Unlike an unknown option word, an unreadable stored word does not count as chosen.
    EXPECT_FALSE(from_unknown.quality_explicit || from_unknown.priority_explicit);
    // These go through the separate settings callback, while notes has to stay empty.
    EXPECT_EQ(unknown_setting.unusable,
              (std::vector<std::string>{"quality=ultra|high / std1080 / low / highfps|按 1080P 标清处理",
                                        "fps=fast|smooth / sharpen|按流畅优先处理"}));
    EXPECT_TRUE(unknown_setting.notes.empty());
}

// A number that does not read is never replaced without a word: --seconds
// is refused (its default could be no limit at all), --reconnect-max says
// what it uses instead. Each value is shown as given.
TEST(ViewerOptions, NumbersThatDoNotReadAreRefusedOrNamed) {
    // The openings of the messages; each row adds the echoed value and the rest.
    const std::string seconds_refusal = "--seconds 只认不带符号的整数秒数（0 表示不限时），收到「";
    const std::string reconnect_note = "--reconnect-max 只认 0 到 4294967295 的整数，收到「";
    // A row describes either a refusal or a successful read with exactly one note, never both.
    struct Case {
        Args args;
        std::string refusal;  // empty: read, with `note` on standard error
        std::string note;
    };
    // The limits are tested one past the largest value: 18446744073709551616 is a number but too
    // large, so it gets its own message, while 4294967296 falls back to 20. " 5" does not read
    // because blanks are not trimmed here, unlike in QV_TCP_PORT_BASE. In the first long row the x
    // counts towards the 80 characters, leaving 79 nines.
    const std::vector<Case> cases = {
        {{"--seconds", "abc"}, seconds_refusal + "abc」", ""},
        {{"--seconds", "abc", "--window"}, seconds_refusal + "abc」", ""},
        {{"--seconds", "-1"}, seconds_refusal + "-1」", ""},
        {{"--seconds", ""}, seconds_refusal + "」", ""},
        {{"--seconds", "1.5"}, seconds_refusal + "1.5」", ""},
        {{"--seconds", "18446744073709551616"},
         "--seconds 的值「18446744073709551616」太大：最多 18446744073709551615 秒（0 表示不限时）", ""},
        {{"--reconnect-max", "-1"}, "", reconnect_note + "-1」，按 20 次处理"},
        {{"--reconnect-max", "abc"}, "", reconnect_note + "abc」，按 20 次处理"},
        {{"--reconnect-max", "4294967296"}, "", reconnect_note + "4294967296」，按 20 次处理"},
        {{"--reconnect-max", " 5"}, "", reconnect_note + " 5」，按 20 次处理"},
        // Shown as every echo is: printable, and cut after 80 characters.
        {{"--seconds", "x" + std::string(200, '9')}, seconds_refusal + "x" + std::string(79, '9') + std::string(cut_mark) + "」", ""},
        {{"--seconds", std::string(200, '9')},
         "--seconds 的值「" + std::string(80, '9') + std::string(cut_mark) + "」太大：最多 18446744073709551615 秒（0 表示不限时）",
         ""},
        {{"--reconnect-max", "\x1b[2J" + std::string(100, '9')},
         "",
         reconnect_note + "\\x1b[2J" + std::string(76, '9') + std::string(cut_mark) + "」，按 20 次处理"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Sources sources;
        const auto options = try_read(c.args, sources);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(options);
            EXPECT_EQ(options.error().display(), c.refusal);
            // A refused command line must give its reason in the error alone, not in a note as
            // well.
            EXPECT_TRUE(sources.notes.empty());
            continue;
        }
        ASSERT_TRUE(options) << options.error().display();
        // The note says 20; this checks that the value in use is really the default.
        EXPECT_EQ(options->reconnect_max, default_reconnect_max);
        EXPECT_EQ(sources.notes, std::vector<std::string>{c.note});
    }
}

// Every option that takes a value is refused, named with what should follow
// it, when it is the last argument, also when it was given a value earlier;
// when another option's name stands where its value should; and, for a
// path, when the value is empty.
TEST(ViewerOptions, AnOptionWithoutItsValueIsRefused) {
    // The parser's own table drives the loop, so an option added there is tested without a new
    // row.
    const auto& table = viewer_option_table();
    // Pins the size of the table, so adding or removing a value option means changing this number
    // too.
    ASSERT_EQ(table.values.size(), 13u);
    for (const cli::ValueOption& option : table.values) {
        SCOPED_TRACE(option.name);
        Sources sources;
        // --decode goes first so that the option is the last argument without being the only one.
        const auto alone = try_read({"--decode", std::string(option.name)}, sources);
        ASSERT_FALSE(alone);
        EXPECT_EQ(alone.error().display(),
                  fmt::format("{} 后面要跟 {}，但它是最后一个参数，没有值", option.name, option.value));
        // A value given once, the option repeated at the end without one.
        EXPECT_FALSE(try_read({std::string(option.name), "1", std::string(option.name)}, sources));
        // Both kinds of option name are tried as the swallowed word: --tcp and -V take no value,
        // --connect and --seconds do.
        for (const std::string_view next : {std::string_view("--tcp"), std::string_view("--connect"),
                                            std::string_view("-V"), std::string_view("--seconds")}) {
            // The pair of an option and its own name is left out of this check.
            if (next == option.name) continue;
            const auto swallowed = try_read({std::string(option.name), std::string(next), "5"}, sources);
            ASSERT_FALSE(swallowed) << next;
            EXPECT_EQ(swallowed.error().display(),
                      fmt::format("{} 后面要跟 {}，但跟着的是另一个选项 {}（{} 的值漏掉了？）", option.name,
                                  option.value, next, option.name));
        }
        // An empty value is allowed only for the text kind, as an empty --password is; the other
        // kinds must refuse it, and a single blank too.
        const auto empty = try_read({std::string(option.name), ""}, sources);
        if (option.kind != cli::ValueKind::text) {
            ASSERT_FALSE(empty);
            EXPECT_EQ(empty.error().display(),
                      fmt::format("{} 后面要跟 {}，但给的是空值（脚本里的变量没取到值？）", option.name, option.value));
            EXPECT_FALSE(try_read({std::string(option.name), " "}, sources));
        }
    }
    // Every path option of the viewer is one, and so is --server: empty, it
    // would mean no signalling at all.
    for (const char* path : {"--trust-file", "--send-file", "--out", "--server"}) {
        // Named outright because the table loop skips the text kind: changing one of these to text
        // would pass there but fail here.
        Sources sources;
        EXPECT_FALSE(try_read({path, ""}, sources)) << path;
    }
    Sources sources;
    // --code has its value, so the error must name --connect, the option that lacks one.
    const auto connect = try_read({"--code", "abcdefghjk", "--connect"}, sources);
    ASSERT_FALSE(connect);
    EXPECT_EQ(connect.error().display(), "--connect 后面要跟 <ip:端口>，但它是最后一个参数，没有值");
    const auto code = try_read({"--code"}, sources);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().display(), "--code 后面要跟 <连接码>，但它是最后一个参数，没有值");
    // An unknown word that looks like an option is a value like any other.
    EXPECT_TRUE(try_read({"--send-keys", "--unknown"}, sources));
    EXPECT_TRUE(try_read({}, sources));
}

// --tcp needs signalling whatever the target: refused with --no-server
// also beside --connect.
TEST(ViewerOptions, TcpWithoutSignallingIsRefusedWhateverTheTarget) {
    // The refusal must not depend on the order of the two flags, nor on whether the target is
    // missing, an address or a code.
    for (const Args& args : {Args{"--tcp", "--no-server"}, Args{"--connect", "127.0.0.1:47777", "--tcp", "--no-server"},
                             Args{"--no-server", "--code", "abcdefghjk", "--tcp"}}) {
        Sources sources;
        const auto refused = try_read(args, sources);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "--tcp 依赖信令服务器交换候选，不能和 --no-server 一起用");
    }
}

TEST(ViewerOptions, VersionAnywhere) {
    EXPECT_TRUE(wants_version(Args{"qv-viewer.exe", "--connect", "1.2.3.4:5", "-V"}));
    EXPECT_TRUE(wants_version(Args{"qv-viewer.exe", "--version"}));
    // The short form is case-sensitive: -v is not -V.
    EXPECT_FALSE(wants_version(Args{"qv-viewer.exe", "-v"}));
    // The full text is pinned, so this line has to change along with the version or ABI number.
    EXPECT_EQ(version_line(), "qv-viewer 6.0.7 (ABI v2)");
}

TEST(ViewerOptions, ConnectTargets) {
    // Two layers to check before reading the target: the result says whether the command line was
    // acceptable, the optional inside whether it named a target. The code is carried as typed,
    // with its blank and dash.
    auto target = command_line_target(Args{"x", "--connect", "10.0.0.5:47777", "--code", "abcd efg-hjk"});
    ASSERT_TRUE(target && *target);
    EXPECT_EQ(**target, ConnectTarget(DirectTarget{asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.5"), 47777),
                                                   "abcd efg-hjk"}));

    auto local = command_line_target(Args{"x", "--connect", "localhost:47777"});
    ASSERT_TRUE(local && *local);
    EXPECT_EQ(std::get<DirectTarget>(**local).address,
              asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 47777));
    EXPECT_FALSE(std::get<DirectTarget>(**local).code);
    auto edge = command_line_target(Args{"x", "--connect", "223.255.255.254:65535"});
    ASSERT_TRUE(edge && *edge);

    const std::string forms = "的写法不对：要 IPv4 地址:端口（如 192.168.1.20:47777）或 localhost:端口";
    const std::string bad_port = "的端口不对：要 1 到 65535 之间的整数";
    const std::string v6 = "是 IPv6 地址：被控端只在 IPv4 上等待连接，请用它的 IPv4 地址";
    const struct {
        std::string value;
        std::string cause;
    } rows[] = {
        {"10.0.0.5", "「10.0.0.5」" + forms},
        {"10.0.0.5:", "「10.0.0.5:」" + bad_port},
        {"10.0.0.5:65536", "「10.0.0.5:65536」" + bad_port},
        {"10.0.0.5:+1", "「10.0.0.5:+1」" + bad_port},
        {"127.0.0.1:0", "「127.0.0.1:0」" + bad_port},
        {"localhost:0", "「localhost:0」" + bad_port},
        {"host:1", "「host:1」" + forms},
        {"LOCALHOST:1", "「LOCALHOST:1」" + forms},
        {"1.2.3:4", "「1.2.3:4」" + forms},
        {"01.2.3.4:5", "「01.2.3.4:5」" + forms},
        {"1.2.3.256:5", "「1.2.3.256:5」" + forms},
        {"1.2.3.4.5:6", "「1.2.3.4.5:6」" + forms},
        {"", "「」" + forms},
        {"[::1]:9", "「[::1]:9」" + v6},
        {"[::1]", "「[::1]」" + v6},
        {"[::1%1]:9", "「[::1%1]:9」" + v6},
        {"::1:9", "「::1:9」" + v6},
        {"0.0.0.0:47777", "0.0.0.0 不是哪台主机的地址（0.x.x.x 表示“本网络/未指定”）"},
        {"0.1.2.3:47777", "0.1.2.3 不是哪台主机的地址（0.x.x.x 表示“本网络/未指定”）"},
        {"224.0.0.1:47777", "224.0.0.1 是组播地址，不是哪台主机的地址"},
        {"239.255.255.250:1900", "239.255.255.250 是组播地址，不是哪台主机的地址"},
        {"255.255.255.255:47777", "255.255.255.255 是广播或保留地址，不是哪台主机的地址"},
        {"240.0.0.1:47777", "240.0.0.1 是广播或保留地址，不是哪台主机的地址"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        auto failed = command_line_target(Args{"x", "--connect", row.value});
        ASSERT_FALSE(failed);
        // The message is the same for each row; the one cause beneath it tells them apart.
        EXPECT_EQ(failed.error().message(), "--connect 需要 ip:port");
        EXPECT_EQ(failed.error().causes(), std::vector<std::string>{row.cause});
    }
    // A long value is echoed cut.
    auto long_value = command_line_target(Args{"x", "--connect", std::string(20000, '1')});
    ASSERT_FALSE(long_value);
    // The size is in bytes, and a Chinese character takes three in UTF-8, so the bound is well
    // above the 80 characters echoed.
    EXPECT_LT(long_value.error().display().size(), 400u);

    auto code = command_line_target(Args{"x", "--code", "abcdefghjk"});
    ASSERT_TRUE(code && *code);
    EXPECT_EQ(**code, ConnectTarget(CodeTarget{"abcdefghjk"}));
    // With neither --connect nor --code the call succeeds with an empty optional, which a caller
    // can tell from a refusal.
    auto dialog = command_line_target(Args{"x", "--password", "p"});
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(*dialog);
}

// A code is checked the same with --connect as alone, before anything
// connects: a fallback code that is no code is never carried or remembered.
TEST(ViewerOptions, ACodeIsCheckedBesideConnectAsAlone) {
    // Only the start of each refusal is compared, so the last two rows leave the detail after the
    // colon open. "abcdefghj0" has the right length of 10 but contains a character that codes do
    // not use.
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
        // The same bad code after --connect, alone and before --connect: a valid address must not
        // hide it, in either order.
        for (const Args& args :
             {Args{"x", "--connect", "10.0.0.5:47777", "--code", c.code}, Args{"x", "--code", c.code},
              Args{"x", "--code", c.code, "--connect", "10.0.0.5:47777"}}) {
            auto refused = command_line_target(args);
            ASSERT_FALSE(refused);
            EXPECT_TRUE(refused.error().display().starts_with(c.refusal)) << refused.error().display();
            // The 30000-character code is reported by its length and not echoed, which keeps the
            // text short.
            EXPECT_LT(refused.error().display().size(), 200u);
        }
    }
}

}  // namespace
}  // namespace qv::viewer
