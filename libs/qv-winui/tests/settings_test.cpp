#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "qv/core/files.hpp"
#include "qv/core/log.hpp"
#include "qv/core/utf.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/marked_bytes.hpp"
#include "qv/testing/refused_replacement.hpp"
#include "qv/testing/temp_folder.hpp"
#include "qv/winui/ansi_text.hpp"
#include "qv/winui/settings.hpp"

namespace {

using qv::winui::SettingsMap;
using qv::winui::SettingsStore;
using qv::testing::ScopedEnv;
using qv::testing::TempFolder;

TEST(Settings, ParsesHandEditedText) {
    struct Case {
        const char* name;
        std::string text;
        SettingsMap expected;
    };
    const Case cases[] = {
        {"spaces around key, equals and value; junk lines skipped",
         "  toast_compact  =  yes  \n=orphan\nno equals here\n# toast_compact=0\n",
         {{"toast_compact", "yes"}}},
        {"value keeps everything after the first equals", "quality = a=b = c\n", {{"quality", "a=b = c"}}},
        {"later duplicate wins", "fps=smooth\nfps=sharpen\n", {{"fps", "sharpen"}}},
        {"CRLF, tabs and ideographic spaces trimmed",
         "\tclip_file_mode\t=\u3000ask\u3000\r\nelevate=no\r\n",
         {{"clip_file_mode", "ask"}, {"elevate", "no"}}},
        {"empty value allowed, empty key not", "elevate=\n = x\n", {{"elevate", ""}}},
        {"sections skipped unless they hold an equals; semicolon is text",
         "[main]\n[a=b]\n;x=1\n",
         {{"[a", "b]"}, {";x", "1"}}},
        {"last line without line feed", "# Quillvane 2\nfps=smooth", {{"fps", "smooth"}}},
        {"empty text", "", {}},
        // A "#" after white space, or at the start of the value, begins a
        // comment; one inside a word is part of the value.
        {"inline comments after spaces, a tab or an ideographic space",
         "quality=low  # 晚上用\nfps = smooth\t#note\nelevate=no\u3000# 不提权\n",
         {{"quality", "low"}, {"fps", "smooth"}, {"elevate", "no"}}},
        {"a value that is only a comment is empty", "quality=# later\nfps =  # later\n", {{"quality", ""}, {"fps", ""}}},
        {"a number sign inside a word stays", "quality=a#b # c\n", {{"quality", "a#b"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::winui::parse_settings(c.text), c.expected) << c.name;
}

// A file edited by hand keeps every line a save does not set, in its order:
// comments, blank lines, sections, keys no program knows, a key's earlier
// line; the key's last line (the one read) changes its value and nothing
// else. A new key goes at the end, in the file's own line end.
TEST(Settings, ASaveChangesTheValueItSetsAndKeepsEveryOtherLine) {
    const std::string header(qv::winui::settings_header);
    const std::string hand_edited =
        "# 我自己的说明\n"
        "\n"
        "[viewer]\n"
        "quality=high\n"
        "colour_depth = 24\n"
        "  quality = low   # 晚上用\n"
        "; 分号不是注释\n"
        "fps=smooth";
    struct Case {
        const char* name;
        std::optional<std::string> before;  // nothing: no file yet
        const char* key;
        const char* value;
        std::string after;
    };
    const Case cases[] = {
        {"the last of two lines changes, its spacing and comment kept", hand_edited, "quality", "std",
         "# 我自己的说明\n\n[viewer]\nquality=high\ncolour_depth = 24\n  quality = std   # 晚上用\n"
         "; 分号不是注释\nfps=smooth"},
        {"a new key after a last line without a line end", hand_edited, "toast_compact", "1",
         hand_edited + "\ntoast_compact=1\n"},
        {"a new key in a file of CR LF lines", "elevate=no\r\n# 手改\r\n", "toast_compact", "1",
         "elevate=no\r\n# 手改\r\ntoast_compact=1\r\n"},
        {"an empty value is filled before its comment", "quality =  # 以后再定\nfps=# 以后\n", "quality", "low",
         "quality =low  # 以后再定\nfps=# 以后\n"},
        {"a comment right after the equals stays a comment", "fps=# 以后\n", "fps", "smooth", "fps=smooth # 以后\n"},
        {"a key inside a comment is not the key", "# fps=sharpen\n", "fps", "smooth", "# fps=sharpen\nfps=smooth\n"},
        {"text that begins with U+FEFF after the mark keeps it", "\xEF\xBB\xBF\xEF\xBB\xBF# 两个标记\n", "fps",
         "smooth", "\xEF\xBB\xBF\xEF\xBB\xBF# 两个标记\nfps=smooth\n"},
        {"a new file has the header", std::nullopt, "toast_compact", "1", header + "\ntoast_compact=1\n"},
        {"an empty file has the header", "", "elevate", "no", header + "\nelevate=no\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const auto file = dir.path / "settings.ini";
        if (c.before) ASSERT_TRUE(qv::write_file_replacing(file, *c.before));
        SettingsStore store(file);
        const auto saved = store.set(c.key, c.value);
        ASSERT_TRUE(saved) << saved.error().display();
        EXPECT_EQ(qv::read_file(file).value(), c.after);
        EXPECT_EQ(SettingsStore(file).get(c.key), c.value) << "the next start reads the value set";
    }
    EXPECT_EQ(header.size() + 1, 57u);
}

TEST(Settings, ReadsBooleans) {
    const std::pair<const char*, bool> cases[] = {
        {"1", true},  {"on", true}, {"yes", true}, {"TRUE", true}, {" True ", true}, {"On", true},
        {"y", false}, {"", false},  {"0", false},  {"no", false},  {"2", false},     {"truee", false},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(qv::winui::settings_value_is_true(value), expected) << value;
}

TEST(Settings, PathFollowsAppDataOrCurrentFolder) {
    for (const std::optional<std::string> unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv appdata("APPDATA", unset);
        EXPECT_EQ(qv::winui::settings_path(), qv::fs::path(".") / "Quillvane" / "settings.ini");
    }
    {
        ScopedEnv appdata("APPDATA", "/roaming/漫游");
        EXPECT_EQ(qv::winui::settings_path(), qv::path_from_utf8("/roaming/漫游") / "Quillvane" / "settings.ini");
    }
}

// A file that is not UTF-8 loads in AHandEditInTheAnsiCodePageKeepsEveryKey.
TEST(Settings, MissingOrUnreadableFilesLoadEmpty) {
    TempFolder dir;
    EXPECT_TRUE(qv::winui::settings_load(dir.path / "missing.ini").empty());
    EXPECT_TRUE(qv::winui::settings_load(dir.path).empty());  // a folder, not a file
}

// A hand edit saved in the ANSI code page (GBK from Notepad on a Chinese
// Windows): read in that code page where the system has one, written back as
// UTF-8 with every key; where the bytes read in no code page, the file is
// left as it was and the error names it. No key the user wrote is lost.
TEST(Settings, AHandEditInTheAnsiCodePageKeepsEveryKey) {
    TempFolder dir;
    const auto file = dir.path / "settings.ini";
    // "# 设置（手改，记事本存的）" in GBK, then three keys.
    const std::string gbk =
        "# \xc9\xe8\xd6\xc3\xa3\xa8\xca\xd6\xb8\xc4\xa3\xac\xbc\xc7\xca\xc2\xb1\xbe\xb4\xe6\xb5\xc4\xa3\xa9\r\n"
        "elevate=no\r\nquality = high\r\nfps=sharpen\r\n";
    ASSERT_FALSE(qv::is_valid_utf8(gbk));
    ASSERT_TRUE(qv::write_file_replacing(file, gbk));
    const SettingsMap written{{"elevate", "no"}, {"quality", "high"}, {"fps", "sharpen"}};

    SettingsStore store(file);
    const auto saved = store.set("toast_compact", "1");
    EXPECT_EQ(store.get("toast_compact"), "1");
    if (qv::winui::ansi_to_utf8(gbk)) {
        ASSERT_TRUE(saved) << saved.error().display();
        EXPECT_EQ(store.get("quality"), "high") << "loaded in the ANSI code page too";
        SettingsMap expected = written;
        expected.emplace("toast_compact", "1");
        EXPECT_EQ(qv::winui::settings_load(file), expected);
        EXPECT_TRUE(qv::is_valid_utf8(qv::read_file(file).value()));
    } else {
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().display(),
                  "没有改动 " + qv::path_text(file) + "：它不是 UTF-8 文本，也不能按系统的 ANSI 代码页读出");
        EXPECT_EQ(qv::read_file(file).value(), gbk);
        EXPECT_EQ(store.get("quality"), std::nullopt);
    }
}

// The file as Notepad saves it with a byte-order mark: "UTF-8" (Windows 10
// 1803 and 1809 write the mark) and "Unicode" in either byte order.
using qv::testing::utf16_bytes;

// As a few editors can save it: the mark FF FE 00 00, then each character in four bytes.
std::string utf32_little_endian_bytes(std::string_view text) {
    std::string bytes("\xFF\xFE\0\0", 4);
    const std::u16string units = qv::utf8_to_utf16(text);
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF) c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>(c >> shift & 0xFF);
    }
    return bytes;
}

struct MarkedFile {
    const char* name;
    std::string bytes;
};

std::vector<MarkedFile> marked_files(std::string_view text) {
    return {{"UTF-8 with its mark", "\xEF\xBB\xBF" + std::string(text)},
            {"UTF-16 little-endian", utf16_bytes(text, false)},
            {"UTF-16 big-endian", utf16_bytes(text, true)}};
}

// The key on the file's first line is read, and a save writes it back first,
// as UTF-8 without a mark and without the NUL bytes of UTF-16, its lines as they were.
TEST(Settings, AFileWithAByteOrderMarkKeepsItsFirstKey) {
    for (const auto& file_case : marked_files("elevate=no\r\nquality=high\r\n")) {
        SCOPED_TRACE(file_case.name);
        TempFolder dir;
        const auto file = dir.path / "settings.ini";
        ASSERT_TRUE(qv::write_file_replacing(file, file_case.bytes));
        SettingsStore store(file);
        EXPECT_EQ(store.get("elevate"), "no");
        EXPECT_EQ(store.get("quality"), "high");
        const auto saved = store.set("toast_compact", "1");
        ASSERT_TRUE(saved) << saved.error().display();
        EXPECT_EQ(qv::read_file(file).value(), "elevate=no\r\nquality=high\r\ntoast_compact=1\r\n");
        EXPECT_EQ(SettingsStore(file).get("elevate"), "no");
    }
}

// How the text is read on a Chinese, Japanese or Korean system, whose code
// page refuses these bytes, and in a single-byte code page (1252, 1251),
// where every byte reads as some character.
std::optional<std::string> no_code_page(std::string_view) { return std::nullopt; }
std::optional<std::string> single_byte_code_page(std::string_view bytes) {
    std::string text;
    for (const unsigned char byte : bytes) text += qv::utf16_to_utf8(std::u16string(1, byte));
    return text;
}

// The mark decides, before any code page is tried: every key is kept whatever
// the system's code page, and bytes that do not read in the encoding their
// mark names are refused even where a code page would read them.
TEST(Settings, TextIsReadInTheEncodingItsMarkNames) {
    const std::string text = "# 设置 😀\r\nelevate=no\r\nquality=high\r\nfps=流畅\r\n";
    const SettingsMap keys{{"elevate", "no"}, {"quality", "high"}, {"fps", "流畅"}};
    const std::string little = utf16_bytes(text, false);
    const std::string big = utf16_bytes(text, true);
    const std::string refused_utf8 = "它以 UTF-8 的字节顺序标记开头，后面却不是 UTF-8 文本";
    const std::string refused_utf16 = "它以 UTF-16 的字节顺序标记开头，后面却不是完整的 UTF-16 文本";
    const std::string refused_utf32 =
        "它以 UTF-32 的字节顺序标记开头，而设置文件只能是 UTF-8、UTF-16 或 ANSI 代码页的文本";
    const std::string refused_nul = "它含有 NUL 字符（U+0000），不是文本";
    const std::string with_nul = std::string("elevate=no") + '\0' + "\r\nfps=流畅\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<SettingsMap> expected;  // nothing: refused
        std::string refusal;
    };
    std::vector<Case> cases;
    for (const auto& file_case : marked_files(text)) cases.push_back({file_case.name, file_case.bytes, keys, ""});
    cases.insert(cases.end(),
                 {
                     {"only a UTF-16 mark", "\xFF\xFE", SettingsMap{}, ""},
                     {"UTF-8 mark, then bytes that are not UTF-8",
                      "\xEF\xBB\xBF"
                      "elevate=\xFF\n",
                      std::nullopt, refused_utf8},
                     {"UTF-16 with an odd byte count", little + "\n", std::nullopt, refused_utf16},
                     {"UTF-16 ending in a lone high surrogate", little + "\x3D\xD8", std::nullopt, refused_utf16},
                     {"UTF-16 with a lone low surrogate", big.substr(0, 4) + "\xDE\x00" + big.substr(4), std::nullopt,
                      refused_utf16},
                     {"UTF-16 with a high surrogate before a letter", big.substr(0, 4) + "\xD8\x3D" + big.substr(4),
                      std::nullopt, refused_utf16},
                     // Its mark begins with the UTF-16 one; read as UTF-16 it is
                     // letters with NULs between them.
                     {"UTF-32 little-endian", utf32_little_endian_bytes(text), std::nullopt, refused_utf32},
                     {"only a UTF-32 mark", std::string("\xFF\xFE\0\0", 4), std::nullopt, refused_utf32},
                     {"UTF-8 holding a NUL", with_nul, std::nullopt, refused_nul},
                     {"UTF-8 with its mark holding a NUL", "\xEF\xBB\xBF" + with_nul, std::nullopt, refused_nul},
                     {"UTF-16 holding a NUL", utf16_bytes(with_nul, true), std::nullopt, refused_nul},
                 });
    const std::pair<const char*, qv::winui::CodePageReader> code_pages[] = {
        {"CJK code page", no_code_page},
        {"single-byte code page", single_byte_code_page},
    };
    for (const auto& [code_page_name, code_page] : code_pages) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in a " + code_page_name);
            const auto read = qv::winui::settings_text(c.bytes, code_page);
            if (!c.expected) {
                EXPECT_EQ(read ? "read as " + *read : read.error().message(), c.refusal);
                continue;
            }
            if (!read) {
                ADD_FAILURE() << read.error().display();
                continue;
            }
            EXPECT_TRUE(qv::is_valid_utf8(*read));
            EXPECT_EQ(read->find('\0'), std::string::npos);
            EXPECT_EQ(qv::winui::parse_settings(*read), *c.expected);
        }
    }
    // Without a mark the code page still reads what is not UTF-8.
    EXPECT_EQ(qv::winui::settings_text("fps=\xE9", single_byte_code_page), "fps=é");
    EXPECT_EQ(qv::winui::settings_text("fps=\xE9", no_code_page).error().message(),
              "它不是 UTF-8 文本，也不能按系统的 ANSI 代码页读出");
}

// A settings file that exists but cannot be read (here a folder in its
// place) is left alone: the change stays in memory, the error names the file.
TEST(Settings, AFileThatCannotBeReadIsLeftAlone) {
    TempFolder dir;
    const auto file = dir.path / "settings.ini";
    ASSERT_TRUE(qv::create_folders(file));
    ASSERT_TRUE(qv::write_file_replacing(file / "inside.txt", "kept"));
    SettingsStore store(file);
    const auto saved = store.set("elevate", "no");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().display().starts_with("读取 " + qv::path_text(file) + " 失败，没有改动它"))
        << saved.error().display();
    EXPECT_EQ(store.get("elevate"), "no");
    EXPECT_TRUE(qv::fs::is_directory(file));
    EXPECT_EQ(qv::read_file(file / "inside.txt").value(), "kept");
}

// A file that reads in no encoding is said in the log when it is read (at
// start, where a setting it holds, such as the host's elevate=no, is not
// applied), and a save leaves it as it is.
TEST(Settings, AFileThatReadsInNoEncodingIsLoggedWhenReadAndLeftAsItIs) {
    const struct {
        const char* name;
        std::string bytes;
        std::string why;
    } cases[] = {
        {"UTF-32 with its mark", utf32_little_endian_bytes("elevate=no\r\n"),
         "它以 UTF-32 的字节顺序标记开头，而设置文件只能是 UTF-8、UTF-16 或 ANSI 代码页的文本"},
        {"UTF-8 holding a NUL", std::string("elevate=no\r\n\0", 13), "它含有 NUL 字符（U+0000），不是文本"},
        {"UTF-16 cut off in a letter", utf16_bytes("elevate=no\r\n", false) + "e",
         "它以 UTF-16 的字节顺序标记开头，后面却不是完整的 UTF-16 文本"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const auto file = dir.path / "settings.ini";
        ASSERT_TRUE(qv::write_file_replacing(file, c.bytes));
        std::vector<std::string> warnings;
        qv::log::install(
            [&](qv::log::Level level, std::string_view target, std::string_view message) {
                if (level == qv::log::Level::Warn && target == "qv_winui::settings") warnings.emplace_back(message);
            },
            [](qv::log::Level, std::string_view) { return true; });
        SettingsStore store(file);
        EXPECT_EQ(store.get("elevate"), std::nullopt);
        EXPECT_EQ(warnings, std::vector<std::string>{"设置文件 " + qv::path_text(file) +
                                                     " 读不出，本次按没有设置运行，也不改写它：" + c.why});
        EXPECT_FALSE(store.set("toast_compact", "1"));
        qv::log::install({}, {});
        EXPECT_EQ(qv::read_file(file).value(), c.bytes);
    }
}

TEST(Settings, StoreLoadsOnceAndMergesItsChangesIntoTheFile) {
    TempFolder dir;
    const auto file = dir.path / "Quillvane" / "settings.ini";
    ASSERT_TRUE(qv::create_folders(file.parent_path()));
    ASSERT_TRUE(qv::write_file_replacing(file, "# old header\nquality = low\n"));

    SettingsStore store(file);
    EXPECT_EQ(store.get("quality"), "low");
    EXPECT_FALSE(store.get_bool("toast_compact", false));
    EXPECT_TRUE(store.get_bool("toast_compact", true));

    // Edits made by hand while the process runs are not read, but a change
    // lands in the file as it is now and keeps them.
    ASSERT_TRUE(qv::write_file_replacing(file, "quality=high\nfps=sharpen\n"));
    EXPECT_EQ(store.get("quality"), "low");
    ASSERT_TRUE(store.set("toast_compact", "1"));
    EXPECT_TRUE(store.get_bool("toast_compact", false));
    EXPECT_EQ(store.get("fps"), std::nullopt);
    EXPECT_EQ(qv::read_file(file).value(), "quality=high\nfps=sharpen\ntoast_compact=1\n");

    // Beside the file only the writers' lock file remains.
    std::vector<qv::fs::path> entries;
    for (const auto& entry : qv::fs::directory_iterator(file.parent_path())) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<qv::fs::path>{file, qv::winui::settings_lock_path(file)}));
}

TEST(Settings, TwoProgramsOverOneFileKeepEachOthersChanges) {
    TempFolder dir;
    const auto file = dir.path / "settings.ini";
    ASSERT_TRUE(qv::write_file_replacing(file, "toast_compact=1\n"));
    // Both programs running, each with the file loaded.
    SettingsStore host(file);
    SettingsStore viewer(file);
    EXPECT_TRUE(host.get_bool("toast_compact", false));
    EXPECT_TRUE(viewer.get_bool("toast_compact", false));

    ASSERT_TRUE(host.set("elevate", "no"));
    ASSERT_TRUE(viewer.set("quality", "high"));
    ASSERT_TRUE(host.set("toast_compact", "0"));

    SettingsStore next_start(file);
    EXPECT_EQ(next_start.get("elevate"), "no");
    EXPECT_EQ(next_start.get("quality"), "high");
    EXPECT_EQ(next_start.get("toast_compact"), "0");
}

TEST(Settings, WritersOfTwoProgramsAtOnceLoseNoChange) {
    TempFolder dir;
    const auto file = dir.path / "settings.ini";
    SettingsStore host(file);
    SettingsStore viewer(file);
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t) {
        SettingsStore& store = t % 2 == 0 ? host : viewer;
        writers.emplace_back([&store, t] {
            for (int k = 0; k < 10; ++k) {
                EXPECT_TRUE(store.set("key" + std::to_string(t) + "_" + std::to_string(k), "v"));
            }
        });
    }
    for (auto& writer : writers) writer.join();
    // Only the lock file orders the two stores' read-change-write steps.
    EXPECT_EQ(qv::winui::settings_load(file).size(), 60u);
}

// A temporary file that is gone when it should replace the settings file, so
// the replacing rename itself fails, as a crash before it would leave things.
class VanishingFile final : public qv::WritingFile {
public:
    VanishingFile(std::unique_ptr<qv::WritingFile> file, qv::fs::path path)
        : file_(std::move(file)), path_(std::move(path)) {}
    qv::Result<void, std::error_code> write(std::string_view bytes) override { return file_->write(bytes); }
    qv::Result<void, std::error_code> flush_to_disk() override { return file_->flush_to_disk(); }
    qv::Result<void, std::error_code> close() override {
        auto closed = file_->close();
        qv::fs::remove(path_);
        return closed;
    }

private:
    std::unique_ptr<qv::WritingFile> file_;
    qv::fs::path path_;
};

qv::Result<std::unique_ptr<qv::WritingFile>, std::error_code> create_vanishing(const qv::fs::path& path,
                                                                               qv::FileAccess access) {
    auto file = qv::create_writing_file(path, access);
    if (!file) return file;
    return std::make_unique<VanishingFile>(std::move(*file), path);
}

TEST(Settings, FailedReplaceLeavesTheOldFileWhole) {
    TempFolder dir;
    const auto file = dir.path / "settings.ini";
    const std::string before = std::string(qv::winui::settings_header) + "\nelevate=no\nquality=low\n";
    ASSERT_TRUE(qv::write_file_replacing(file, before));

    const auto saved = qv::winui::settings_save_change(file, "quality", "high", create_vanishing);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().display().find("settings.ini"), std::string::npos) << saved.error().display();
    EXPECT_EQ(qv::read_file(file).value(), before);

    // The lock went with the failed save: the next one goes through.
    ASSERT_TRUE(qv::winui::settings_save_change(file, "quality", "high"));
    EXPECT_EQ(qv::winui::settings_load(file), (SettingsMap{{"elevate", "no"}, {"quality", "high"}}));
}

// The system refuses the save (natively a disk with no room for the longer
// file, under Windows the file held open by another program): the hand-edited
// file keeps every byte, the failure is reported with the file's name, and
// the next save keeps every line of it.
TEST(Settings, ASaveTheSystemRefusesLeavesTheFileAsItWas) {
    TempFolder dir;
    const std::string before = "; mine\r\n[view]\r\nquality=low  # note\r\nunknown=kept\r\n";
    const auto file = dir.file("settings.ini", before);
    SettingsStore store(file);
    qv::Result<void> saved;
    {
        const qv::testing::RefusedReplacement full(file, before.size());
        saved = store.set("quality", "high");
    }
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().display().find(qv::path_text(file)), std::string::npos) << saved.error().display();
    EXPECT_EQ(qv::read_file(file).value_or("(missing)"), before);
    EXPECT_EQ(std::distance(qv::fs::directory_iterator(dir.path), qv::fs::directory_iterator()), 2);  // and the lock
    EXPECT_EQ(store.get("quality"), "high");

    ASSERT_TRUE(store.set("quality", "high"));
    EXPECT_EQ(qv::read_file(file).value_or("(missing)"), "; mine\r\n[view]\r\nquality=high  # note\r\nunknown=kept\r\n");
}

TEST(Settings, SaveCreatesFoldersAndKeepsChangeInMemoryWhenWriteFails) {
    TempFolder dir;
    SettingsStore fresh(dir.path / "a" / "b" / "settings.ini");
    ASSERT_TRUE(fresh.set("elevate", "no"));
    EXPECT_EQ(qv::read_file(fresh.file()).value(), std::string(qv::winui::settings_header) + "\nelevate=no\n");

    // A plain file where the folder should be: the save fails, the value stays.
    ASSERT_TRUE(qv::write_file_replacing(dir.path / "blocked", "x"));
    SettingsStore blocked(dir.path / "blocked" / "settings.ini");
    const auto saved = blocked.set("fps", "smooth");
    EXPECT_FALSE(saved);
    EXPECT_EQ(blocked.get("fps"), "smooth");
}

TEST(Settings, ConcurrentWritersLeaveEveryChangeInTheFile) {
    TempFolder dir;
    SettingsStore store(dir.path / "settings.ini");
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&store, t] {
            for (int k = 0; k < 10; ++k) (void)store.set("key" + std::to_string(t) + "_" + std::to_string(k), "v");
        });
    }
    for (auto& writer : writers) writer.join();
    // Saves run one at a time in change order, so the last one holds all 80 keys.
    EXPECT_EQ(qv::winui::settings_load(store.file()).size(), 80u);
}

TEST(Settings, ProcessSettingsLiveUnderAppData) {
    TempFolder dir;
    ScopedEnv appdata("APPDATA", qv::path_text(dir.path));
    ASSERT_TRUE(qv::winui::set_elevate_setting("no"));
    EXPECT_EQ(qv::winui::settings_get("elevate"), "no");
    EXPECT_FALSE(qv::winui::settings_get_bool("elevate", true));
    EXPECT_EQ(qv::read_file(dir.path / "Quillvane" / "settings.ini").value(),
              std::string(qv::winui::settings_header) + "\nelevate=no\n");
}

}  // namespace

// A stored value that is no switch word is named in the log, once per key,
// and the caller's fallback runs; switch words of either kind are read as
// they say.
TEST(Settings, ASwitchValueThatDoesNotReadIsNamedOnceAndTheFallbackRuns) {
    TempFolder dir;
    const auto file = dir.path / "settings.ini";
    ASSERT_TRUE(qv::write_file_replacing(file, "toast_compact=2\nshown=Off\nkept= yes \n"));
    std::vector<std::string> warnings;
    qv::log::install(
        [&](qv::log::Level level, std::string_view target, std::string_view message) {
            if (level == qv::log::Level::Warn && target == "qv_winui::settings") warnings.emplace_back(message);
        },
        [](qv::log::Level, std::string_view) { return true; });
    SettingsStore store(file);
    EXPECT_FALSE(store.get_bool("toast_compact", false));
    EXPECT_TRUE(store.get_bool("toast_compact", true));
    EXPECT_FALSE(store.get_bool("shown", true));
    EXPECT_TRUE(store.get_bool("kept", false));
    store.note_unusable("quality", std::string(100, 'u'), "high / low", "按 1080P 标清处理");
    qv::log::install({}, {});
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            qv::path_text(file) +
                                " 里 toast_compact 的值「2」用不了（只认 1 / 0、on / off、yes / no、true / false），按关闭处理",
                            qv::path_text(file) + " 里 quality 的值「" + std::string(80, 'u') +
                                "…（已截断）」用不了（只认 high / low），按 1080P 标清处理",
                        }));
}
