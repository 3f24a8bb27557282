#include <fmt/format.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "qv/core/files.hpp"
#include "qv/core/log.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/temp_folder.hpp"
#include "qv/winui/log_file.hpp"
#include "qv/winui/log_setup.hpp"

namespace {

using namespace std::chrono;
using qv::log::Level;
using qv::winui::LogFilter;
using qv::testing::ScopedEnv;
using qv::testing::TempFolder;

sys_time<microseconds> at(int y, unsigned m, unsigned d, int h, int min, int s, int us) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s} + microseconds{us};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

TEST(LogLine, TimeIsUtcWithMicroseconds) {
    EXPECT_EQ(qv::winui::format_log_time(at(2026, 1, 5, 8, 30, 12, 345678)), "2026-01-05T08:30:12.345678Z");
    EXPECT_EQ(qv::winui::format_log_time(at(1970, 1, 1, 0, 0, 0, 7)), "1970-01-01T00:00:00.000007Z");
    EXPECT_EQ(qv::winui::format_log_time(at(1999, 12, 31, 23, 59, 59, 999999)), "1999-12-31T23:59:59.999999Z");
    EXPECT_EQ(qv::winui::format_log_time(at(10000, 1, 1, 0, 0, 0, 0)), "<unknown time>");
}

TEST(LogLine, LevelIsRightAlignedInFiveCharacters) {
    const auto time = at(2026, 1, 5, 8, 30, 12, 345678);
    const std::pair<Level, const char*> cases[] = {
        {Level::Trace, "2026-01-05T08:30:12.345678Z TRACE qv_host::tray: 托盘就绪\n"},
        {Level::Debug, "2026-01-05T08:30:12.345678Z DEBUG qv_host::tray: 托盘就绪\n"},
        {Level::Info, "2026-01-05T08:30:12.345678Z  INFO qv_host::tray: 托盘就绪\n"},
        {Level::Warn, "2026-01-05T08:30:12.345678Z  WARN qv_host::tray: 托盘就绪\n"},
        {Level::Error, "2026-01-05T08:30:12.345678Z ERROR qv_host::tray: 托盘就绪\n"},
    };
    for (const auto& [level, expected] : cases) {
        EXPECT_EQ(qv::winui::format_log_line(time, level, "qv_host::tray", "托盘就绪"), expected);
    }
}

// Fields follow the message in the order the event declares them, each as
// name=value; an event without a message shows its fields alone.
TEST(LogLine, FieldsFollowTheMessage) {
    const auto time = at(2026, 1, 5, 8, 30, 12, 345678);
    const qv::log::Field stats[] = {{"frames", 300}, {"kbps", 2500}, {"loss_permille", 12}, {"peer", "1.2.3.4:5"}};
    EXPECT_EQ(qv::winui::format_log_line(time, Level::Info, "qv_host::video", "推流统计", stats),
              "2026-01-05T08:30:12.345678Z  INFO qv_host::video: 推流统计 frames=300 kbps=2500 loss_permille=12 "
              "peer=1.2.3.4:5\n");
    EXPECT_EQ(qv::winui::format_log_line(time, Level::Warn, "qv_net", "", std::span(stats, 1)),
              "2026-01-05T08:30:12.345678Z  WARN qv_net: frames=300\n");
    EXPECT_EQ(qv::winui::format_log_line(time, Level::Warn, "qv_net", "握手超时", {}),
              "2026-01-05T08:30:12.345678Z  WARN qv_net: 握手超时\n");
}

TEST(LogFilter, DirectivesDecideByLongestModulePath) {
    struct Case {
        const char* spec;
        Level level;
        const char* target;
        bool allowed;
    };
    const Case cases[] = {
        {"info", Level::Info, "qv_host", true},
        {"info", Level::Debug, "qv_host", false},
        {"INFO", Level::Warn, "qv_net::quic", true},
        {"off", Level::Error, "qv_host", false},
        {"trace", Level::Trace, "qv_signal::client", true},
        {"warn,qv_net=debug", Level::Debug, "qv_net::quic", true},
        {"warn,qv_net=debug", Level::Trace, "qv_net::quic", false},
        {"warn,qv_net=debug", Level::Info, "qv_host", false},
        {"warn,qv_net=debug", Level::Debug, "qv_network", false},  // not a module below qv_net
        {"qv_net=trace,qv_net::quic=error", Level::Warn, "qv_net::quic", false},
        {"qv_net=trace,qv_net::quic=error", Level::Trace, "qv_net::stun", true},
        {"qv_net=debug", Level::Error, "qv_host", false},  // no bare level: others are off
        {"qv_host", Level::Trace, "qv_host::tray", true},  // a module alone means every level
        {" debug , qv_host::tray = off ", Level::Error, "qv_host::tray", false},
        {"qv_host=debug,qv_host=error", Level::Warn, "qv_host", false},  // the later one wins
    };
    for (const auto& c : cases) {
        const auto filter = LogFilter::parse(c.spec);
        ASSERT_TRUE(filter) << c.spec;
        EXPECT_EQ(filter->allows(c.level, c.target), c.allowed) << c.spec << " / " << c.target;
    }
}

TEST(LogFilter, MalformedSpecsAreRefusedAndEnvironmentFallsBackToInfo) {
    for (const char* spec :
         {"", " , ", "debug!", "qv_net=loud", "=info", "qv net=info", "qv_net[span]=info", "qv_net::=debug"}) {
        EXPECT_FALSE(LogFilter::parse(spec)) << spec;
    }
    const std::pair<std::optional<std::string>, bool> env_cases[] = {
        {std::nullopt, false}, {"nonsense!", false}, {"", false}, {"debug", true}, {"verbose", false},
        {"debug,other=trace", false}, {" debug ", true}};
    for (const auto& [value, debug_allowed] : env_cases) {
        ScopedEnv env(qv::winui::log_filter_variable, value);
        const auto filter = LogFilter::from_environment();
        EXPECT_TRUE(filter.allows(Level::Info, "qv_host")) << value.value_or("<unset>");
        EXPECT_EQ(filter.allows(Level::Debug, "qv_host"), debug_allowed) << value.value_or("<unset>");
    }
}

// A value the filter cannot use is named once at start, with the info used instead.
TEST(LogFilter, AnUnusableValueIsNamedWithWhatRunsInstead) {
    for (const char* spec : {"verbose", "nonsense!", "debug,other=trace"}) {
        const auto note = qv::winui::log_filter_note(std::string(spec));
        ASSERT_TRUE(note) << spec;
        EXPECT_EQ(*note, fmt::format("环境变量 QV_LOG 的值「{}」不认识（要 off / error / warn / info / debug / trace，"
                                     "或逗号分隔的 目标=级别），日志按 info 记录",
                                     spec));
    }
    for (const std::optional<std::string> spec :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(" trace "),
          std::optional<std::string>("warn,qv_net=debug")}) {
        EXPECT_FALSE(qv::winui::log_filter_note(spec)) << spec.value_or("<unset>");
    }
}

TEST(LogFiles, PathsFollowAppDataOrTemporaryFolder) {
    {
        ScopedEnv appdata("APPDATA", "/roaming");
        EXPECT_EQ(qv::winui::log_file_path("qv-host"), qv::fs::path("/roaming") / "Quillvane" / "log" / "qv-host.log");
    }
    ScopedEnv appdata("APPDATA", std::nullopt);
    EXPECT_EQ(qv::winui::log_file_path("qv-viewer"),
              qv::fs::temp_directory_path() / "Quillvane" / "log" / "qv-viewer.log");
}

TEST(LogFiles, RotatesOnlyPastTwoMebibytesReplacingTheOlderLog) {
    TempFolder dir;
    const auto log = dir.path / "qv-host.log";
    const auto older = dir.path / "qv-host.log.1";

    EXPECT_FALSE(qv::winui::rotate_log(log));  // nothing to rotate yet
    EXPECT_FALSE(qv::fs::exists(older));

    ASSERT_TRUE(qv::write_file_replacing(older, "generation before"));
    ASSERT_TRUE(qv::write_file_replacing(log, std::string(2097152, 'a')));
    EXPECT_TRUE(qv::winui::rotate_log(log));
    EXPECT_EQ(qv::fs::file_size(log), 2097152u);
    EXPECT_EQ(qv::read_file(older).value(), "generation before");

    ASSERT_TRUE(qv::write_file_replacing(log, std::string(2097153, 'b')));
    EXPECT_TRUE(qv::winui::rotate_log(log));
    EXPECT_FALSE(qv::fs::exists(log));
    EXPECT_EQ(qv::fs::file_size(older), 2097153u);
}

TEST(LogFiles, AppendCreatesFoldersAndAddsToTheEnd) {
    TempFolder dir;
    const auto log = dir.path / "log" / "deeper" / "qv-viewer.log";
    ASSERT_TRUE(qv::winui::append_to_file(log, "first\n"));
    ASSERT_TRUE(qv::winui::append_to_file(log, "second\n"));
    EXPECT_EQ(qv::read_file(log).value(), "first\nsecond\n");
    // A folder in the file's place cannot be opened.
    EXPECT_FALSE(qv::winui::append_to_file(dir.path / "log", "x"));
}

TEST(LogFiles, LinesFromManyThreadsStayWhole) {
    TempFolder dir;
    const auto log = dir.path / "qv-host.log";
    qv::winui::install_file_logging_to(log, *LogFilter::parse("info"));
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([t] {
            const std::string text(300, static_cast<char>('a' + t));
            for (int k = 0; k < 50; ++k) qv::log::info("qv_host", "{}", text);
        });
    }
    for (auto& writer : writers) writer.join();
    qv::log::install({}, {});

    const auto lines = lines_of(qv::read_file(log).value());
    ASSERT_EQ(lines.size(), 400u);
    for (const auto& line : lines) {
        ASSERT_GT(line.size(), 300u);
        const std::string tail = line.substr(line.size() - 300);
        EXPECT_EQ(tail, std::string(300, tail[0]));
        EXPECT_TRUE(line.ends_with("  INFO qv_host: " + tail)) << line;
    }
}

TEST(LogFiles, InstalledLoggerWritesFilteredLines) {
    TempFolder dir;
    const auto log = dir.path / "log" / "qv-host.log";
    qv::winui::install_file_logging_to(log, *LogFilter::parse("info,qv_net=warn"));
    qv::log::info("qv_host", "媒体内核就绪 displays={}", 1);
    qv::log::debug("qv_host", "not written");
    qv::log::info("qv_net::quic", "not written either");
    qv::log::warn("qv_net::quic", "握手超时");
    qv::log::event(Level::Info, "qv_host::video", "推流统计", {{"frames", 300}, {"kbps", 2500}});
    qv::log::event(Level::Debug, "qv_host::video", "not written", {{"frames", 1}});

    const auto lines = lines_of(qv::read_file(log).value());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with("Z  INFO qv_host: 媒体内核就绪 displays=1")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("Z  WARN qv_net::quic: 握手超时")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("Z  INFO qv_host::video: 推流统计 frames=300 kbps=2500")) << lines[2];
    EXPECT_EQ(lines[0].size(),
              std::string("2026-01-05T08:30:12.345678Z  INFO qv_host: 媒体内核就绪 displays=1").size());

    qv::log::install({}, {});
}

// A log folder that cannot be written (here a file in its place): the lines
// are lost and the program goes on, but standard error hears it once,
// naming the file; a log that is written says nothing.
TEST(LogFiles, ALogThatCannotBeWrittenIsSaidOnce) {
    TempFolder dir;
    ASSERT_TRUE(qv::write_file_replacing(dir.path / "log", "a file where the folder should be"));
    const auto log = dir.path / "log" / "qv-host.log";
    std::vector<std::string> said;
    qv::winui::install_file_logging_to(log, *LogFilter::parse("info"),
                                       [&](std::string_view line) { said.emplace_back(line); });
    qv::log::info("qv_host", "dropped");
    qv::log::warn("qv_host", "dropped too");
    qv::log::install({}, {});
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said[0].starts_with("日志写不进 " + qv::path_text(log) + "（")) << said[0];
    EXPECT_TRUE(said[0].ends_with("）：写不进的日志行会丢失，程序照常运行，这条提示只说一次")) << said[0];
    EXPECT_FALSE(qv::fs::exists(log));

    said.clear();
    qv::winui::install_file_logging_to(dir.path / "可写" / "qv-host.log", *LogFilter::parse("info"),
                                       [&](std::string_view line) { said.emplace_back(line); });
    qv::log::info("qv_host", "written");
    qv::log::install({}, {});
    EXPECT_TRUE(said.empty());
}

TEST(LogFiles, InstallRotatesAtStartAndLogsUnderAppData) {
    TempFolder dir;
    ScopedEnv appdata("APPDATA", qv::path_text(dir.path));
    ScopedEnv filter(qv::winui::log_filter_variable, std::nullopt);
    const auto expected = dir.path / "Quillvane" / "log" / "qv-viewer.log";
    ASSERT_TRUE(qv::create_folders(expected.parent_path()));
    ASSERT_TRUE(qv::write_file_replacing(expected, std::string(2097153, 'x')));

    EXPECT_EQ(qv::winui::install_file_logging("qv-viewer", {}), expected);
    EXPECT_EQ(qv::fs::file_size(dir.path / "Quillvane" / "log" / "qv-viewer.log.1"), 2097153u);
    EXPECT_FALSE(qv::fs::exists(expected));  // the log is opened only when an event is written
    qv::log::debug("qv_viewer", "below the default filter");
    EXPECT_FALSE(qv::fs::exists(expected));
    qv::log::info("qv_viewer", "会话开始");
    EXPECT_TRUE(qv::read_file(expected).value().ends_with(" INFO qv_viewer: 会话开始\n"));
    qv::log::install({}, {});
}

}  // namespace
