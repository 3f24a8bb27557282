#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#endif

#include <asio/error.hpp>

#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/refused_replacement.hpp"
#include "qv/testing/temp_folder.hpp"

namespace {

using qv::testing::TempFolder;

TEST(Files, ReplacingWriteOverwritesAndLeavesNoTemporaryFile) {
    TempFolder dir;
    const auto target = dir.path / qv::path_from_utf8("设置.json");
    ASSERT_TRUE(qv::write_file_replacing(target, "old"));
    ASSERT_TRUE(qv::write_file_replacing(target, "new contents"));
    EXPECT_EQ(qv::read_file(target).value(), "new contents");
    std::size_t entries = 0;
    for (const auto& entry : qv::fs::directory_iterator(dir.path)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

// A crash between writing a temporary file and moving it leaves the temporary
// file behind: the next save of the same file removes it, but not a fresh one
// that another process may still be writing, nor anything else.
TEST(Files, SaveRemovesStaleTemporaryFilesOfItsTarget) {
    TempFolder dir;
    const auto target = dir.path / qv::path_from_utf8("设置.json");
    const struct {
        std::string name;
        bool stale;
        bool removed;
    } cases[] = {
        {"设置.json.0123456789abcdef.tmp", true, true},
        {"设置.json.fedcba9876543210.tmp", true, true},
        {"设置.json.0123456789abcdef.tmp.keep", true, false},
        // Upper case is not the savers' (and differs from the others also
        // where file names ignore case).
        {"设置.json.00000000ABCDEF00.tmp", true, false},
        {"设置.json.0123456789abcde.tmp", true, false},
        {"设置.json.0123456789abcdeg.tmp", true, false},
        {"设置.json.tmp", true, false},
        {"其他.json.0123456789abcdef.tmp", true, false},
        {"x设置.json.0123456789abcdef.tmp", true, false},
        {"设置.json.1111111111111111.tmp", false, false},
    };
    const auto long_ago = qv::fs::file_time_type::clock::now() - std::chrono::minutes(2);
    for (const auto& c : cases) {
        const auto path = dir.path / qv::path_from_utf8(c.name);
        ASSERT_TRUE(qv::write_file_replacing(path, "left over"));
        if (c.stale) qv::fs::last_write_time(path, long_ago);
    }
    qv::fs::create_directory(dir.path / qv::path_from_utf8("设置.json.aaaaaaaaaaaaaaaa.tmp"));
    // Some systems (Wine) cannot set a folder's times; a fresh folder must stay all the same.
    std::error_code folder_time_error;
    qv::fs::last_write_time(dir.path / qv::path_from_utf8("设置.json.aaaaaaaaaaaaaaaa.tmp"), long_ago,
                            folder_time_error);

    ASSERT_TRUE(qv::write_file_replacing(target, "saved"));
    for (const auto& c : cases) {
        EXPECT_EQ(qv::fs::exists(dir.path / qv::path_from_utf8(c.name)), !c.removed) << c.name;
    }
    EXPECT_TRUE(qv::fs::is_directory(dir.path / qv::path_from_utf8("设置.json.aaaaaaaaaaaaaaaa.tmp")));
    EXPECT_EQ(qv::read_file(target).value(), "saved");
}

// The real file's steps, recorded, with one of them failing on request.
enum class Step { Write, FlushToDisk, Close, None };

std::vector<Step> steps_taken;

class FailingFile final : public qv::WritingFile {
public:
    FailingFile(std::unique_ptr<qv::WritingFile> real, Step failing) : real_(std::move(real)), failing_(failing) {}
    qv::Result<void, std::error_code> write(std::string_view bytes) override {
        return take(Step::Write, real_->write(bytes));
    }
    qv::Result<void, std::error_code> flush_to_disk() override {
        return take(Step::FlushToDisk, real_->flush_to_disk());
    }
    qv::Result<void, std::error_code> close() override { return take(Step::Close, real_->close()); }

private:
    qv::Result<void, std::error_code> take(Step step, qv::Result<void, std::error_code> real) {
        steps_taken.push_back(step);
        if (step == failing_) return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
        return real;
    }
    std::unique_ptr<qv::WritingFile> real_;
    Step failing_;
};

template <Step failing>
qv::Result<std::unique_ptr<qv::WritingFile>, std::error_code> create_failing(const qv::fs::path& path,
                                                                             qv::FileAccess access) {
    auto real = qv::create_writing_file(path, access);
    if (!real) return real;
    return std::make_unique<FailingFile>(std::move(*real), failing);
}

// The new contents reach the disk (written, forced out, closed) before they
// replace the old file; a step that fails leaves the old file as it was and
// no temporary file behind.
TEST(Files, ReplacingWriteForcesTheFileToDiskAndKeepsTheOldOneWhenAStepFails) {
    const struct {
        Step failing;
        qv::CreateWritingFile create;
        std::vector<Step> steps;
    } cases[] = {
        {Step::None, create_failing<Step::None>, {Step::Write, Step::FlushToDisk, Step::Close}},
        {Step::Write, create_failing<Step::Write>, {Step::Write, Step::Close}},
        {Step::FlushToDisk, create_failing<Step::FlushToDisk>, {Step::Write, Step::FlushToDisk, Step::Close}},
        {Step::Close, create_failing<Step::Close>, {Step::Write, Step::FlushToDisk, Step::Close}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.failing));
        TempFolder dir;
        const auto target = dir.file("trust.json", "old contents");
        steps_taken.clear();
        const auto saved = qv::write_file_replacing(target, "new contents", qv::FileAccess::OwnerOnly, c.create);
        EXPECT_EQ(steps_taken, c.steps);
        std::size_t entries = 0;
        for (const auto& entry : qv::fs::directory_iterator(dir.path)) {
            (void)entry;
            ++entries;
        }
        EXPECT_EQ(entries, 1u);
        if (c.failing == Step::None) {
            ASSERT_TRUE(saved) << saved.error().code.message();
            EXPECT_EQ(qv::read_file(target).value(), "new contents");
            continue;
        }
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().code, std::make_error_code(std::errc::no_space_on_device));
        EXPECT_EQ(qv::read_file(target).value(), "old contents");
    }
}

// The system's own refusal, at the one place every program file is saved
// (natively a disk with no room for the longer file, under Windows the target
// held open by another program, which refuses the move over it): the target
// keeps its bytes, no temporary file is left, and the error names the step
// that failed: the temporary file when writing it failed, the target when
// the move did.
TEST(Files, ReplacingWriteTheSystemRefusesKeepsTheOldFile) {
    TempFolder dir;
    const auto target = dir.file("trust.json", "old contents");
    qv::Result<void, qv::FileError> saved;
    {
        const qv::testing::RefusedReplacement full(target, std::string_view("old contents").size());
        saved = qv::write_file_replacing(target, "new, longer contents");
    }
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().code) << "a refusal without its cause";
    const bool move_refused = saved.error().path == target;
    const auto name = qv::path_text(saved.error().path.filename());
    EXPECT_TRUE(move_refused || (name.starts_with("trust.json.") && name.ends_with(".tmp"))) << name;
    EXPECT_EQ(qv::read_file(target).value_or("(missing)"), "old contents");
    EXPECT_EQ(std::distance(qv::fs::directory_iterator(dir.path), qv::fs::directory_iterator()), 1);
}

TEST(Files, OwnerOnlyWriteLeavesAFileOnlyItsOwnerCanRead) {
    TempFolder dir;
    const auto target = dir.path / "secret.json";
    ASSERT_TRUE(qv::write_file_replacing(target, "old"));
    ASSERT_TRUE(qv::write_file_replacing(target, "secret", qv::FileAccess::OwnerOnly));
    EXPECT_EQ(qv::read_file(target).value(), "secret");
#ifdef _WIN32
    GTEST_SKIP() << "Windows keeps these files private through the profile's permissions";
#else
    const auto permissions = qv::fs::status(target).permissions();
    EXPECT_EQ(permissions, qv::fs::perms::owner_read | qv::fs::perms::owner_write);
#endif
}

TEST(Files, ConcurrentWritersNeverMixTheirContents) {
    TempFolder dir;
    const auto target = dir.path / "auth.json";
    const std::string a(20000, 'a');
    const std::string b(30000, 'b');
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&, i] {
            for (int k = 0; k < 20; ++k) ASSERT_TRUE(qv::write_file_replacing(target, i % 2 ? a : b));
        });
    }
    for (auto& t : writers) t.join();
    const auto contents = qv::read_file(target).value();
    EXPECT_TRUE(contents == a || contents == b);
}

TEST(Files, MissingFilesAndFoldersAreNotFound) {
    TempFolder dir;
    auto missing = qv::read_file(dir.path / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(qv::is_not_found(missing.error()));
    auto in_missing_folder = qv::read_file(dir.path / "no-folder" / "x.json");
    ASSERT_FALSE(in_missing_folder);
    EXPECT_TRUE(qv::is_not_found(in_missing_folder.error()));
    auto folder = qv::read_file(dir.path);
    ASSERT_FALSE(folder);
    EXPECT_FALSE(qv::is_not_found(folder.error()));
    EXPECT_FALSE(qv::os_error_text(folder.error()).empty());
}

// Beside Chinese text, a common cause is said in the programs' words first,
// the system's own (English under Wine) after it; other causes keep the
// system's words alone.
TEST(Files, CommonCausesAreSaidInTheProgramsWordsFirst) {
    TempFolder dir;
    const auto missing = qv::read_file(dir.path / "none.json");
    const auto folder = qv::read_file(dir.path);
    ASSERT_FALSE(missing);
    ASSERT_FALSE(folder);
    struct Case {
        std::error_code code;
        std::string words;  // empty: the system's text alone
    };
    const Case cases[] = {
        {missing.error(), "找不到这个文件或文件夹："},
        {folder.error(), "这是一个文件夹，不是文件："},
        {std::make_error_code(std::errc::permission_denied), "没有访问权限："},
        {std::make_error_code(std::errc::device_or_resource_busy), "正被别的程序占用："},
        {asio::error_code(asio::error::address_in_use), "端口已被别的程序占用："},
        {asio::error_code(asio::error::access_denied), "没有访问权限："},
        {std::make_error_code(std::errc::io_error), ""},
    };
    for (const Case& c : cases) {
        const std::string text = qv::os_error_text(c.code);
        SCOPED_TRACE(text);
        EXPECT_TRUE(text.starts_with(c.words));
        const std::string system = text.substr(c.words.size());
        EXPECT_FALSE(system.empty());
        EXPECT_TRUE(qv::is_valid_utf8(system));
        if (!c.words.empty()) {
            EXPECT_LT(static_cast<unsigned char>(system[0]), 0x80) << "the system's words follow";
        }
    }
}

#ifdef _WIN32
// Socket errors come through asio's category; each names its code even where
// the system has no text for it (Wine lacks several).
TEST(Files, SocketErrorTextsNameTheirCode) {
    for (const int code : {WSAEADDRINUSE, WSAECONNREFUSED, WSAHOST_NOT_FOUND}) {
        const std::string text = qv::os_error_text(std::error_code(code, asio::system_category()));
        EXPECT_TRUE(text.ends_with(" (os error " + std::to_string(code) + ")")) << text;
        EXPECT_FALSE(text.starts_with("asio")) << text;
        EXPECT_FALSE(text.starts_with("unknown")) << text;
    }
    EXPECT_EQ(qv::os_error_text(std::error_code(0x2000'0001, std::system_category())),
              "unknown error (os error 536870913)");
}
#endif

TEST(Files, EnvironmentVariablesAreUtf8) {
    EXPECT_FALSE(qv::env_var("QV_SURELY_NOT_SET_ANYWHERE"));
    qv::testing::ScopedEnv variable("QV_CORE_TEST_VAR", "/home/用户/数据");
    auto value = qv::env_var("QV_CORE_TEST_VAR");
    ASSERT_TRUE(value);
    EXPECT_NE(value->find("用户"), std::string::npos);
    // Set to the empty value is set: a switch so given is on.
    qv::testing::ScopedEnv empty("QV_CORE_TEST_VAR", "");
    EXPECT_EQ(qv::env_var("QV_CORE_TEST_VAR"), "");
}

TEST(Files, AppDataFolderIsQuillvaneInRoamingDataOrTheTemporaryFolder) {
    const std::string roaming = qv::path_text(qv::fs::temp_directory_path() / qv::path_from_utf8("漫游 数据"));
    {
        qv::testing::ScopedEnv variable("APPDATA", roaming);
        EXPECT_EQ(qv::app_data_folder(), qv::path_from_utf8(roaming) / "Quillvane");
    }
    for (const std::optional<std::string> unset : {std::optional<std::string>(), std::optional<std::string>(""),
                                                   std::optional<std::string>(" ")}) {
        qv::testing::ScopedEnv variable("APPDATA", unset);
        EXPECT_EQ(qv::app_data_folder(), qv::fs::temp_directory_path() / "Quillvane") << unset.value_or("(unset)");
    }
}

// A value set but holding no folder is named with where the files go
// instead; an unset variable or a folder is not.
TEST(Files, AnAppDataThatHoldsNoFolderIsNamed) {
    const std::string instead =
        "，程序的文件改放在 " + qv::path_text(qv::fs::temp_directory_path() / "Quillvane") + "，以前记下的都不在那里";
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {" C:\\Users\\li\\AppData\\Roaming ", std::nullopt},
        {"", "环境变量 APPDATA 的值「」是空白" + instead},
        {"   ", "环境变量 APPDATA 的值「   」是空白" + instead},
        {"\xff\xfe", "环境变量 APPDATA 的值「\\xff\\xfe」不是有效的文本" + instead},
    };
    for (const auto& [value, note] : cases) EXPECT_EQ(qv::app_data_note(value), note) << value.value_or("(unset)");
}

}  // namespace
