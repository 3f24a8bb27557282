// The connection-code file: reading, repairing, writing and choosing the code.
#include <gtest/gtest.h>

#include "base/backup_name.hpp"
#include "base/code_file.hpp"
#include "qv/proto/code.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/temp_folder.hpp"

namespace qv::host {
namespace {

// Collects what the code under test prints, one entry per line. The callbacks hold this object's
// address, so it has to outlive the HostOutput and stay in place.
struct Lines {
    std::vector<std::string> out;
    std::vector<std::string> err;
    HostOutput output() {
        return {[this](std::string_view l) { out.emplace_back(l); },
                [this](std::string_view l) { err.emplace_back(l); }};
    }
};

std::vector<fs::path> backups_of(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // Matched by prefix because the rest of the name depends on the time of the run.
        if (path_text(entry.path().filename()).starts_with("code.txt.bak-")) found.push_back(entry.path());
    }
    return found;
}

TEST(CodeFile, DisplayFormWithLineBreakIsUsedAndLeftAlone) {
    qv::testing::TempFolder folder;
    const fs::path file = folder.file("code.txt", "abcd-efg-hjk\r\n");
    Lines lines;
    const auto loaded = load_code_file(file, lines.output());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->code, "abcdefghjk");
    EXPECT_FALSE(loaded->created);
    // The hyphens and the line break are dropped only in the returned code; the bytes on disk are
    // not rewritten into the plain form.
    EXPECT_EQ(read_file(file).value(), "abcd-efg-hjk\r\n");
    EXPECT_TRUE(lines.err.empty());
}

TEST(CodeFile, BadContentIsKeptAsideAndReplaced) {
    // Each entry is the file's bytes and the reason expected in the message. Literals are split
    // after a hex escape because a following letter such as e would be read as part of it. The
    // UTF-32 mark FF FE 00 00 begins with the UTF-16 mark FF FE, so this case fails if the shorter
    // mark is accepted first; its length 8 is given because the zero bytes would otherwise end the
    // string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abcdefghj", "连接码长度应为 10 位，实际 9 位"},
        {"abcd\xff\xfe"
         "efghjk",
         "它不是文本：既不是 UTF-8，也没有 UTF-16 的字节顺序标记"},
        // A BOM is no character of the code: the message counts what the user sees.
        {"\xEF\xBB\xBF"
         "abcd-efg-hjkm\r\n",
         "连接码长度应为 10 位，实际 11 位"},
        {std::string("\xFF\xFE\0\0a\0\0\0", 8), "它以 UTF-32 的字节顺序标记开头，只能读 UTF-8 或 UTF-16 的文本"},
        {"", "连接码长度应为 10 位，实际 0 位"},
    };
    for (const auto& [content, problem] : cases) {
        qv::testing::TempFolder folder;
        const fs::path file = folder.file("code.txt", content);
        Lines lines;
        const auto loaded = load_code_file(file, lines.output());
        ASSERT_TRUE(loaded) << problem;
        EXPECT_TRUE(loaded->created);
        // A generated code is stored without hyphens and with a line break, unlike the display
        // form that a user may have saved.
        EXPECT_EQ(read_file(file).value(), loaded->code + "\r\n");
        const auto backups = backups_of(folder.path);
        ASSERT_EQ(backups.size(), 1u);
        // The backup holds the original bytes, including those that could not be decoded.
        EXPECT_EQ(read_file(backups[0]).value(), content);
        ASSERT_EQ(lines.err.size(), 1u);
        EXPECT_EQ(lines.err[0],
                  "连接码文件内容不合法（" + problem + "），已留底到 " + path_text(backups[0]) + "，现在重新生成一个");
    }
}

// Saved in Notepad as "UTF-8" (with a byte-order mark) or "Unicode"
// (UTF-16 with one): the code is read and kept, the file left as it is.
TEST(CodeFile, ACodeSavedWithAByteOrderMarkIsKept) {
    // The length is explicit because of the zero bytes: a 2-byte mark and 14 units (10 code
    // characters, 2 hyphens, CR and LF) make 30.
    const std::string utf16le(
        "\xFF\xFE"
        "a\0b\0c\0d\0-\0e\0f\0g\0-\0h\0j\0k\0\r\0\n\0",
        30);
    // Big-endian without hyphens or line break: 2 bytes of mark and 10 units of 2 bytes make 22.
    const std::string utf16be("\xFE\xFF\0a\0b\0c\0d\0e\0f\0g\0h\0j\0k", 22);
    for (const std::string& content : {std::string("\xEF\xBB\xBF"
                                                   "abcd-efg-hjk\r\n"),
                                       utf16le, utf16be}) {
        qv::testing::TempFolder folder;
        const fs::path file = folder.file("code.txt", content);
        Lines lines;
        const auto loaded = load_code_file(file, lines.output());
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->code, "abcdefghjk");
        EXPECT_FALSE(loaded->created);
        EXPECT_EQ(read_file(file).value(), content);
        EXPECT_TRUE(backups_of(folder.path).empty());
        // The streamed err[0] is evaluated only when the check fails, that is, when the list has
        // an entry.
        EXPECT_TRUE(lines.err.empty()) << lines.err[0];
    }
}

TEST(CodeFile, MissingFileAndFolderAreCreated) {
    qv::testing::TempFolder folder;
    // Two levels are missing, so creating just the direct parent would not be enough.
    const fs::path file = folder.path / "新目录" / "深一层" / "code.txt";
    Lines lines;
    const auto loaded = load_code_file(file, lines.output());
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->created);
    EXPECT_EQ(read_file(file).value(), loaded->code + "\r\n");
    // The write leaves no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(CodeFile, UnreadableFileIsAnError) {
    qv::testing::TempFolder folder;
    const fs::path file = folder.path / "code.txt";
    fs::create_directories(file);  // a folder where the file should be
    Lines lines;
    const auto loaded = load_code_file(file, lines.output());
    // Only a missing file or bad content leads to a new code. Something that exists but cannot be
    // read is reported, and nothing is generated in its place.
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().display().starts_with("读取连接码文件失败（" + path_text(file) + "）: "))
        << loaded.error().display();
}

TEST(CodeFile, BackupNamesNeverReplaceAnEarlierBackup) {
    qv::testing::TempFolder folder;
    const fs::path file = folder.path / "identity.json";
    // The function only picks a name. The test creates each file itself, so the same timestamp is
    // taken once, then twice, and the suffix moves from none to -2 to -3.
    EXPECT_EQ(unique_backup_path(file, 1700000000), folder.path / "identity.json.bak-1700000000");
    folder.file("identity.json.bak-1700000000", "old");
    EXPECT_EQ(unique_backup_path(file, 1700000000), folder.path / "identity.json.bak-1700000000-2");
    folder.file("identity.json.bak-1700000000-2", "older");
    EXPECT_EQ(unique_backup_path(file, 1700000000), folder.path / "identity.json.bak-1700000000-3");
}

TEST(CodeFile, ChoosingTheCode) {
    qv::testing::TempFolder folder;
    const fs::path file = folder.path / "c.txt";
    const std::string file_arg = path_text(file);
    Lines lines;

    // The first argument stands for the program path. The steps below share one file, and each
    // depends on what the step before left in it.
    auto chosen = choose_code(Args{"p", "--code-file", file_arg}, lines.output());
    ASSERT_TRUE(chosen);
    const std::string first = chosen->code_state->get();
    EXPECT_EQ(lines.out.back(),
              "连接码：" + proto::code_to_string(first) + "（" + first + "；首次生成，已保存到 " + file_arg + "）");

    // A second start with the same file must give the same code, and the message says it was
    // reused.
    chosen = choose_code(Args{"p", "--code-file", file_arg}, lines.output());
    EXPECT_EQ(chosen->code_state->get(), first);
    EXPECT_TRUE(lines.out.back().ends_with("；沿用 " + file_arg + "）"));

    chosen = choose_code(Args{"p", "--code-file", file_arg, "--code", "2345-678-9ab"}, lines.output());
    EXPECT_EQ(chosen->code_state->get(), "23456789ab");
    EXPECT_EQ(lines.out.back(), "连接码：2345-678-9ab（23456789ab；命令行临时指定，未写入文件）");
    // A code from the command line holds for this run only: the file still has the first one.
    EXPECT_EQ(read_file(file).value(), first + "\r\n");

    // A bad --code stops the choice with an error; it does not fall back to the code in the file.
    const auto refused = choose_code(Args{"p", "--code-file", file_arg, "--code", "2345-678-9a!"}, lines.output());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "--code 不合法：连接码含有不支持的字符：'!'");
    EXPECT_EQ(read_file(file).value(), first + "\r\n");

    chosen = choose_code(Args{"p", "--code-file", file_arg, "--new-code"}, lines.output());
    EXPECT_NE(chosen->code_state->get(), first);
    // Unlike --code, --new-code replaces what the file holds.
    EXPECT_EQ(read_file(file).value(), chosen->code_state->get() + "\r\n");
    EXPECT_TRUE(lines.out.back().ends_with("；新生成，已保存到 " + file_arg + "）"));
}

// What is set aside is said as it happened: a file moved to its backup name
// is named there; nothing to move is no error (no identity before a reset);
// a move that failed is said as failed, not as a copy that does not exist.
TEST(CodeFile, SettingAsideSaysWhatHappened) {
    qv::testing::TempFolder folder;
    const fs::path missing = folder.path / "identity.json";
    const auto nothing = set_aside(missing, 1700000000);
    ASSERT_TRUE(nothing) << os_error_text(nothing.error().code);
    // Success with an empty optional means there was nothing to move, which callers can tell from
    // both a move and a failure.
    EXPECT_EQ(*nothing, std::nullopt);
    EXPECT_TRUE(fs::is_empty(folder.path));

    const fs::path present = folder.file("identity.json", "old");
    const auto moved = set_aside(present, 1700000000);
    ASSERT_TRUE(moved) << os_error_text(moved.error().code);
    EXPECT_EQ(*moved, folder.path / "identity.json.bak-1700000000");
    EXPECT_EQ(read_file(folder.path / "identity.json.bak-1700000000").value(), "old");
    EXPECT_FALSE(fs::exists(present));

    // A name the backup's suffix makes longer than a file name may be: the
    // move fails (as for a file the user may not move), and so does the write.
    const std::string long_name(240, 'c');
    // The name has 240 + 4 = 244 characters, within the usual limit of 255. The suffix
    // .bak-1700000000 adds 15 and gives 259, which is too long.
    const fs::path stuck = folder.path / path_from_utf8(long_name + ".txt");
    {
        auto file = create_or_truncate_file(stuck);  // in place: a temporary file's name would be too long too
        ASSERT_TRUE(file && (*file)->write("not a code") && (*file)->close());
    }
    const auto failed = set_aside(stuck, 1700000000);
    ASSERT_FALSE(failed);
    // The error carries the backup's path, the name that could not be made, not the path of the
    // source.
    EXPECT_EQ(failed.error().path, folder.path / path_from_utf8(long_name + ".txt.bak-1700000000"));
    EXPECT_EQ(read_file(stuck).value(), "not a code");

    Lines lines;
    const auto loaded = load_code_file(stuck, lines.output());
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().display().starts_with("保存连接码到 " + path_text(stuck) + " 失败"))
        << loaded.error().display();
    // The failed backup is reported as a line and loading goes on; the failed write that follows
    // is what becomes the returned error.
    ASSERT_EQ(lines.err.size(), 1u);
    // The count is 8 for the 10 characters of "not a code", so the two spaces are not counted.
    // Only the start and the end are compared, because the backup's timestamp is that of the run.
    EXPECT_TRUE(lines.err[0].starts_with("连接码文件内容不合法（连接码长度应为 10 位，实际 8 位），没能留底到 " +
                                         path_text(folder.path / path_from_utf8(long_name)) + ".txt.bak-"))
        << lines.err[0];
    EXPECT_TRUE(lines.err[0].ends_with("），现在重新生成一个，直接覆盖它")) << lines.err[0];
    EXPECT_TRUE(backups_of(folder.path).empty());
    std::size_t backups = 0;
    // backups_of looks only for names that begin with code.txt, so this counts any backup in the
    // folder. The one expected was made from identity.json above.
    for (const auto& entry : fs::directory_iterator(folder.path)) backups += path_text(entry.path()).find(".bak-") != std::string::npos;
    EXPECT_EQ(backups, 1u) << "only the identity's";
    // A failed save leaves the old content whole, although the message announced an overwrite.
    EXPECT_EQ(read_file(stuck).value(), "not a code");
}

TEST(CodeFile, DefaultPathFollowsAppData) {
    qv::testing::TempFolder folder;
    {
        // The inner block ends this override before the next one for the same variable begins.
        qv::testing::ScopedEnv appdata{"APPDATA", path_text(folder.path)};
        EXPECT_EQ(code_file_path(std::nullopt), folder.path / "Quillvane" / "code.txt");
    }
    qv::testing::ScopedEnv appdata{"APPDATA", std::nullopt};
    // Without APPDATA the temporary folder takes its place, with the same subfolder and file name.
    EXPECT_EQ(code_file_path(std::nullopt), fs::temp_directory_path() / "Quillvane" / "code.txt");
    // A path given by the user is taken as it stands, relative or not.
    EXPECT_EQ(code_file_path("x/y.txt"), path_from_utf8("x/y.txt"));
}

}  // namespace
}  // namespace qv::host
