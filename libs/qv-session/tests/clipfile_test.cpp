#include <gtest/gtest.h>

#include <cstdlib>

#include "qv/core/utf.hpp"

#include "qv/session/clipfile.hpp"
#include "qv/session/received_file.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/temp_folder.hpp"

namespace {

using namespace qv::session;
using qv::testing::TempFolder;

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(SanitizeFileName, Rules) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"C:\\temp\\a:b?.txt", "a_b_.txt"},
        {"../x/...", "download.bin"},
        {" .report. ", "report"},
        {"a|b", "a_b"},
        {"", "download.bin"},
        {"dir/", "download.bin"},
        {"x\\ . ", "download.bin"},
        {"a\"b*c<d>e", "a_b_c_d_e"},
        {std::string("a\0b", 3), "a_b"},
        {"tab\there\x1f", "tab_here_"},
        {"del\x7f"
         "gone",
         "del_gone"},
        {"csi\xc2\x9b"
         "2J\xc2\x80\xc2\x9f\xc2\xa0"
         "end",
         "csi_2J__\xc2\xa0"
         "end"},
        {"报告 (终).docx", "报告 (终).docx"},
        {"报告\u202Efdp.exe", "报告_fdp.exe"},
        {"a\u200Eb\u200Fc\u061Cd", "a_b_c_d"},
        {"\u202Aem\u202Bbed\u202Cpop\u202Dlro", "_em_bed_pop_lro"},
        {"\u2066iso\u2067late\u2068first\u2069.txt", "_iso_late_first_.txt"},
        {"line\u2028para\u2029end", "line_para_end"},
        {"ok\u200Dzwj\u2060joiner", "ok\u200Dzwj\u2060joiner"},
        {"bad\xe2\x80utf8\xff", "bad\xe2\x80utf8\xff"},
        {"..hidden", "hidden"},
        {"name.", "name"},
        {"mixed/sep\\last.txt", "last.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.input), c.expected) << c.input;
}

TEST(SanitizeFileName, ALongNameLosesTheEndOfItsStemAndKeepsItsExtension) {
    struct Case {
        const char* what;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"no extension", repeat("文", 300), repeat("文", 120)},
        {"cut between characters", repeat("文", 119) + "😀😀", repeat("文", 119) + "😀"},
        {"255 characters", repeat("a", 251) + ".txt", repeat("a", 116) + ".txt"},
        {"just over", repeat("a", 120) + ".txt", repeat("a", 116) + ".txt"},
        {"exactly 120", repeat("a", 116) + ".txt", repeat("a", 116) + ".txt"},
        {"Chinese stem", repeat("文", 200) + ".docx", repeat("文", 115) + ".docx"},
        {"only the last extension", repeat("a", 130) + ".tar.gz", repeat("a", 117) + ".gz"},
        {"16-character extension", repeat("a", 120) + "." + repeat("x", 16), repeat("a", 103) + "." + repeat("x", 16)},
        {"longer extension is cut like the rest", repeat("a", 100) + "." + repeat("x", 30),
         repeat("a", 100) + "." + repeat("x", 19)},
        // Inside a name Windows keeps dots and spaces; at its end it would
        // drop them and save under a shorter name than the one chosen.
        {"stem cut ending in a dot", repeat("b", 115) + ". x.pdf", repeat("b", 115) + "..pdf"},
        {"stem cut in dots and spaces", repeat("b", 117) + " . .pdf", repeat("b", 116) + ".pdf"},
        {"cut ending in a space", repeat("c", 119) + "  x", repeat("c", 119)},
    };
    for (const auto& c : cases) {
        const std::string safe = sanitize_file_name(c.input);
        EXPECT_EQ(safe, c.expected) << c.what;
        EXPECT_LE(qv::utf8_char_count(safe), max_file_name_chars) << c.what;
        EXPECT_EQ(sanitize_file_name(safe), safe) << c.what;
    }
}

TEST(SanitizeFileName, DeviceNamesGetAnUnderscore) {
    const char* devices[] = {"CON",  "con",    "Prn",      "AUX",     "nul",        "COM1",     "com9",     "LPT1",
                             "lpt9", "CONIN$", "conout$",  "con.txt", "NUL.tar.gz", "Com3.log", "aux .txt", "lpt2.",
                             "COM¹", "com²",   "COM³.txt", "LPT¹",    "lpt² .log",  "Lpt³"};
    for (const char* name : devices) {
        EXPECT_TRUE(is_windows_device_name(sanitize_file_name(name).substr(1))) << name;
        EXPECT_EQ(sanitize_file_name(name).front(), '_') << name;
    }
    EXPECT_EQ(sanitize_file_name("con.txt"), "_con.txt");
    EXPECT_EQ(sanitize_file_name("x/NUL"), "_NUL");
    // The cut can turn a name into a device name: the check comes last.
    EXPECT_EQ(sanitize_file_name("CON" + repeat(" ", 117) + "x"), "_CON");
    const char* ordinary[] = {"COM0",  "COM10", "LPT",  "console", "nul_",  "connect.txt", "auxiliary", "con_x.txt",
                              "CONIN", "com1x", "COM⁴", "LPT⁰",    "COM¹¹", "COM₁",        "COM¹x"};
    for (const char* name : ordinary) EXPECT_EQ(sanitize_file_name(name), name);
}

TEST(NumberedNames, StemAndExtensionSplitAtTheLastDot) {
    EXPECT_EQ(numbered_name("report.pdf", 1), "report (1).pdf");
    EXPECT_EQ(numbered_name("a.tar.gz", 2), "a.tar (2).gz");
    EXPECT_EQ(numbered_name(".profile", 1), ".profile (1)");
    EXPECT_EQ(numbered_name("archive", 999), "archive (999)");
    EXPECT_EQ(numbered_name("", 1), "download (1)");
    EXPECT_EQ(process_id_name("report.pdf"), "report-" + process_id_text() + ".pdf");
}

TEST(ReceiveDir, DownloadsQuillvaneUnderTheProfileOrTheCurrentFolder) {
    {
        qv::testing::ScopedEnv profile("USERPROFILE", "/home/测试");
        EXPECT_EQ(receive_dir(), qv::path_from_utf8("/home/测试") / "Downloads" / "Quillvane");
    }
    qv::testing::ScopedEnv profile("USERPROFILE", std::nullopt);
    EXPECT_EQ(receive_dir(), qv::fs::path(".") / "Downloads" / "Quillvane");
}

#ifdef _WIN32
TEST(ReceiveDir, ProfileThatIsNotValidUnicodeIsUsedAsItIs) {
    qv::testing::ScopedEnv restore("USERPROFILE", std::nullopt);
    const std::wstring profile = L"C:\\Users\\x\xD800y";
    _wputenv_s(L"USERPROFILE", profile.c_str());
    EXPECT_EQ(receive_dir().native(), profile + L"\\Downloads\\Quillvane");
}
#endif

TEST(SizeText, StepsOf1024RoundedHalfToEven) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    for (auto [bytes, text] :
         {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1 KB"}, Case{1536, "2 KB"}, Case{2560, "2 KB"},
          Case{3000, "3 KB"}, Case{1048575, "1024 KB"}, Case{1048576, "1.0 MB"}, Case{1073741823, "1024.0 MB"},
          Case{1073741824, "1.0 GB"}, Case{5368709120, "5.0 GB"}, Case{UINT64_MAX, "17179869184.0 GB"}}) {
        EXPECT_EQ(size_text(bytes), text) << bytes;
    }
}

TEST(InReceiveDir, MatchesFilesInsideAnyDownloadsQuillvaneFolder) {
    struct Case {
        const char* path;
        bool inside;
    };
    for (auto [path, inside] :
         {Case{"C:/Users/X/Downloads/Quillvane/a.txt", true}, Case{"c:\\users\\x\\DOWNLOADS\\QUILLVANE\\sub\\b", true},
          Case{"C:\\Users\\X\\Downloads\\Quillvane", false}, Case{"C:\\Users\\X\\Downloads\\Quillvane\\", true},
          Case{"D:\\Downloads\\Quillvane2\\a", false}, Case{"\\\\server\\share\\downloads\\quillvane\\报告.docx", true},
          Case{"C:\\Downloads\\Qu\u0130llvane\\a", false}, Case{"", false}}) {
        EXPECT_EQ(in_receive_dir(path), inside) << path;
    }
}

TEST(LastPathComponent, EitherSeparatorAndNoneForRootsAndParents) {
    struct Case {
        const char* path;
        const char* last;
    };
    for (auto [path, last] :
         {Case{"C:\\dir\\a.txt", "a.txt"}, Case{"/tmp/b", "b"}, Case{"C:\\dir\\", "dir"}, Case{"a/.", "a"},
          Case{"C:\\", ""}, Case{"C:", ""}, Case{"/", ""}, Case{"x/..", ""}, Case{"", ""}, Case{"name", "name"}}) {
        EXPECT_EQ(last_path_component(path), last) << path;
    }
}

TEST(CollectClipFiles, KeepsAtMost64RegularFilesAndReportsTheRest) {
    TempFolder dir;
    std::vector<std::string> paths;
    paths.push_back(dir.text("missing.txt"));
    qv::fs::create_directories(dir.path / "folder");
    paths.push_back(dir.text("folder"));
    for (int i = 0; i < 70; ++i) {
        dir.file("f" + std::to_string(i) + ".txt", "x");
        paths.push_back(dir.text("f" + std::to_string(i) + ".txt"));
    }
    std::vector<std::string> lines;
    auto files = collect_clip_files(paths, [&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_EQ(files.size(), 64u);
    EXPECT_EQ(files[0], (ClipFile{dir.text("f0.txt"), "f0.txt", 1}));
    EXPECT_EQ(files[63].name, "f63.txt");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("剪贴板文件跳过「" + dir.text("missing.txt") + "」：")) << lines[0];
    EXPECT_GT(lines[0].size(), ("剪贴板文件跳过「" + dir.text("missing.txt") + "」：").size());
    EXPECT_EQ(lines[1], "剪贴板文件跳过「" + dir.text("folder") + "」：不是普通文件（暂不支持目录）");
    EXPECT_EQ(lines[2], "剪贴板文件超过 64 个上限，其余忽略");
}

TEST(CollectClipFiles, FilesAbove500MiBAreSkipped) {
    TempFolder dir;
    qv::fs::resize_file(dir.file("largest.bin"), 524'288'000);
    qv::fs::resize_file(dir.file("too-large.bin"), 524'288'001);
    std::vector<std::string> lines;
    auto files = collect_clip_files({dir.text("largest.bin"), dir.text("too-large.bin")},
                                    [&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].size, 524'288'000u);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"剪贴板文件跳过「" + dir.text("too-large.bin") + "」：超过 500 MB 上限"}));
}

std::vector<ClipFile> files_of_sizes(std::vector<std::uint64_t> sizes) {
    std::vector<ClipFile> files;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        files.push_back({"p" + std::to_string(i), "n" + std::to_string(i), sizes[i]});
    }
    return files;
}

std::vector<std::size_t> batch_sizes(const std::vector<std::vector<ClipFile>>& batches) {
    std::vector<std::size_t> sizes;
    for (const auto& b : batches) sizes.push_back(b.size());
    return sizes;
}

TEST(SplitBatches, SixtyFourFilesAndFourGibibytes) {
    EXPECT_TRUE(split_batches({}).empty());
    EXPECT_EQ(batch_sizes(split_batches(files_of_sizes(std::vector<std::uint64_t>(130, 10)))),
              (std::vector<std::size_t>{64, 64, 2}));
    EXPECT_EQ(batch_sizes(split_batches(files_of_sizes(std::vector<std::uint64_t>(9, 500'000'000)))),
              (std::vector<std::size_t>{8, 1}));
    EXPECT_EQ(batch_sizes(split_batches(files_of_sizes({10, 5'000'000'000, 10}))), (std::vector<std::size_t>{1, 1, 1}));
    EXPECT_EQ(batch_sizes(split_batches(files_of_sizes({2'147'483'648, 2'147'483'648, 1}))),
              (std::vector<std::size_t>{2, 1}));
    EXPECT_EQ(batch_sizes(split_batches(files_of_sizes({UINT64_MAX, UINT64_MAX}))), (std::vector<std::size_t>{1, 1}));
    const auto batches = split_batches(files_of_sizes({1, 2, 3}));
    EXPECT_EQ(batches[0][2].name, "n2");
}

TEST(BatchSummary, NameCountAndTotal) {
    TempFolder dir;
    dir.file("a.txt", std::string(1000, 'a'));
    dir.file("b.txt", std::string(1500, 'b'));
    dir.file("c.txt", std::string(500, 'c'));
    const auto three = batch_summary({dir.text("a.txt"), dir.text("b.txt"), dir.text("c.txt")});
    EXPECT_EQ(three.count, 3u);
    EXPECT_EQ(three.text, "a.txt 等 3 个 · 3 KB");
    EXPECT_EQ(batch_summary({dir.text("b.txt")}).text, "b.txt · 1 KB");
    EXPECT_EQ(batch_summary({dir.text("gone.txt"), dir.text("c.txt")}).text, "gone.txt 等 2 个 · 500 B");
    EXPECT_EQ(batch_summary({"C:\\"}).text, "C:\\ · 0 B");
    const auto none = batch_summary({});
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.text, " · 0 B");
}

TEST(FileSetSignature, ChangesWithTheFilesAndTheirTimes) {
    TempFolder dir;
    const auto a = dir.file("a.txt", "12345");
    const std::vector<std::string> paths{dir.text("a.txt"), dir.text("missing")};
    const std::string first = file_set_signature(paths);
    EXPECT_EQ(first, file_set_signature(paths));
    EXPECT_TRUE(first.starts_with(dir.text("a.txt") + "|5|"));
    EXPECT_TRUE(first.ends_with("\n" + dir.text("missing") + "|0|0\n"));
    qv::fs::last_write_time(a, qv::fs::last_write_time(a) + std::chrono::seconds(10));
    EXPECT_NE(file_set_signature(paths), first);
}

}  // namespace
