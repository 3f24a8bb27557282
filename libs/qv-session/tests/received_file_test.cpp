#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "qv/session/clipfile.hpp"
#include "qv/session/received_file.hpp"
#include "qv/testing/run_task.hpp"
#include "qv/testing/temp_folder.hpp"

namespace {

using namespace qv::session;
using qv::Bytes;
using qv::testing::TempFolder;
using qv::testing::run_task;

std::shared_ptr<WritePool> pool() {
    static const auto shared = std::make_shared<WritePool>();
    return shared;
}

qv::Result<void, std::error_code> write(OutputFile& file, std::span<const std::uint8_t> data) {
    return run_task(file.write_all(data));
}
qv::Result<void, std::error_code> flush(OutputFile& file) { return run_task(file.flush_to_disk()); }
qv::Result<void, std::string> chunk(OutputFile& file, std::uint64_t& written, std::span<const std::uint8_t> data,
                                    std::uint64_t declared) {
    return run_task(write_chunk(file, written, data, declared));
}

std::size_t entries(const qv::fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : qv::fs::directory_iterator(dir)) ++n;
    return n;
}

TEST(WriteChunk, RefusesBlocksBeyondTheDeclaredSizeWithoutWriting) {
    TempFolder dir;
    auto file = OutputFile::create_new(dir.path / "f.bin", pool()).value();
    std::uint64_t written = 90;
    const Bytes eleven(11, 'x');
    auto refused = chunk(file, written, eleven, 100);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "数据超过声明的文件大小");
    EXPECT_EQ(written, 90u);
    ASSERT_TRUE(chunk(file, written, std::span(eleven).first(10), 100));
    EXPECT_EQ(written, 100u);
    // The sum saturates instead of wrapping round to a small count.
    std::uint64_t huge = UINT64_MAX - 1;
    EXPECT_FALSE(chunk(file, huge, eleven, UINT64_MAX - 1));
    ASSERT_TRUE(flush(file));
    file.close();
    EXPECT_EQ(qv::read_file(dir.path / "f.bin").value(), std::string(10, 'x'));
}

TEST(OutputFile, MovesOwnershipAndRefusesWritesOnceClosed) {
    TempFolder dir;
    OutputFile first = OutputFile::create_new(dir.path / "f.bin", pool()).value();
    OutputFile second = std::move(first);
    EXPECT_FALSE(first.is_open());
    ASSERT_TRUE(second.is_open());
    const Bytes data(3, 'y');
    ASSERT_TRUE(write(second, data));
    EXPECT_FALSE(write(first, data)) << "the moved-from file writes nowhere";
    ASSERT_TRUE(flush(second));
    second.close();
    EXPECT_FALSE(second.is_open());
    EXPECT_EQ(write(second, data).error(), std::errc::bad_file_descriptor);
    EXPECT_EQ(flush(second).error(), std::errc::bad_file_descriptor);
    EXPECT_EQ(qv::read_file(dir.path / "f.bin").value(), "yyy");
}

TEST(OutputFile, CreateNewRefusesAnExistingFile) {
    TempFolder dir;
    dir.file("taken.bin", "keep");
    auto second = OutputFile::create_new(dir.path / "taken.bin", pool());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), std::errc::file_exists);
    EXPECT_EQ(qv::read_file(dir.path / "taken.bin").value(), "keep");
}

// The final path a reception of `name` would get now.
qv::fs::path target_of(const qv::fs::path& dir, std::string_view name) {
    auto reserved = unique_target_path(dir, name, single_part_suffix(), pool()).value();
    return reserved.final_path();
}

TEST(UniqueTargetPath, TakesTheFirstFreeNumber) {
    TempFolder dir;
    EXPECT_EQ(target_of(dir.path, "report.pdf"), dir.path / "report.pdf");
    dir.file("report.pdf");
    EXPECT_EQ(target_of(dir.path, "report.pdf"), dir.path / "report (1).pdf");
    dir.file("report (1).pdf");
    EXPECT_EQ(target_of(dir.path, "report.pdf"), dir.path / "report (2).pdf");
    dir.file("archive");
    EXPECT_EQ(target_of(dir.path, "archive"), dir.path / "archive (1)");
    dir.file(".profile");
    EXPECT_EQ(target_of(dir.path, ".profile"), dir.path / ".profile (1)");
    dir.file("报告.docx");
    EXPECT_EQ(target_of(dir.path, "报告.docx"), dir.path / qv::path_from_utf8("报告 (1).docx"));
}

TEST(UniqueTargetPath, AfterNineHundredNinetyNineTakenNamesUsesTheProcessId) {
    TempFolder dir;
    dir.file("a.txt");
    for (unsigned i = 1; i <= 999; ++i) dir.file(numbered_name("a.txt", i));
    EXPECT_EQ(target_of(dir.path, "a.txt"), dir.path / ("a-" + process_id_text() + ".txt"));
}

TEST(ReservedFile, WritesUnderThePartNameAndAppearsWhenCommitted) {
    TempFolder dir;
    auto reserved = unique_target_path(dir.path, "报告.pdf", single_part_suffix(), pool()).value();
    EXPECT_EQ(reserved.final_path(), dir.path / qv::path_from_utf8("报告.pdf"));
    EXPECT_EQ(reserved.part_path(), dir.path / qv::path_from_utf8("报告.pdf.part"));
    ASSERT_TRUE(write(reserved.file(), qv::as_bytes("content")));
    ASSERT_TRUE(flush(reserved.file()));
    EXPECT_FALSE(qv::fs::exists(reserved.final_path()));
    const auto final_path = reserved.commit().value();
    EXPECT_EQ(qv::read_file(final_path).value(), "content");
    EXPECT_EQ(entries(dir.path), 1u);
}

TEST(ReservedFile, BatchFilesCarryTheProcessIdInTheirPartName) {
    TempFolder dir;
    auto reserved = unique_target_path(dir.path, "a.txt", batch_part_suffix(), pool()).value();
    EXPECT_EQ(reserved.part_path(), dir.path / ("a.txt." + process_id_text() + ".part"));
}

TEST(ReservedFile, TwoReceptionsOfOneNameNeverShareOrOverwrite) {
    TempFolder dir;
    dir.file("report.pdf", "old");
    auto first = unique_target_path(dir.path, "report.pdf", ".part", pool()).value();
    auto second = unique_target_path(dir.path, "report.pdf", ".part", pool()).value();
    EXPECT_EQ(first.final_path(), dir.path / "report (1).pdf");
    EXPECT_EQ(second.final_path(), dir.path / "report (2).pdf");
    ASSERT_TRUE(write(second.file(), qv::as_bytes("second")));
    ASSERT_TRUE(write(first.file(), qv::as_bytes("first")));
    ASSERT_TRUE(flush(second.file()));
    ASSERT_TRUE(flush(first.file()));
    EXPECT_EQ(second.commit().value(), dir.path / "report (2).pdf");
    EXPECT_EQ(first.commit().value(), dir.path / "report (1).pdf");
    EXPECT_EQ(qv::read_file(dir.path / "report.pdf").value(), "old");
    EXPECT_EQ(qv::read_file(dir.path / "report (1).pdf").value(), "first");
    EXPECT_EQ(qv::read_file(dir.path / "report (2).pdf").value(), "second");
}

TEST(ReservedFile, ANameTakenDuringTheReceptionMovesToTheNextNumber) {
    TempFolder dir;
    auto reserved = unique_target_path(dir.path, "a.txt", ".part", pool()).value();
    ASSERT_TRUE(write(reserved.file(), qv::as_bytes("received")));
    ASSERT_TRUE(flush(reserved.file()));
    dir.file("a.txt", "someone else's");
    dir.file("a (1).txt", "another");
    EXPECT_EQ(reserved.commit().value(), dir.path / "a (2).txt");
    EXPECT_EQ(qv::read_file(dir.path / "a.txt").value(), "someone else's");
    EXPECT_EQ(qv::read_file(dir.path / "a (2).txt").value(), "received");
    EXPECT_EQ(entries(dir.path), 3u);
}

TEST(ReservedFile, DiscardOrReleaseWithoutCommitDeletesThePartFile) {
    TempFolder dir;
    {
        auto dropped = unique_target_path(dir.path, "x.bin", ".part", pool()).value();
        ASSERT_TRUE(write(dropped.file(), qv::as_bytes("half")));
    }
    // A pool thread may still be writing the dropped file's block: it goes once that is done.
    for (int i = 0; i < 500 && entries(dir.path) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(entries(dir.path), 0u);
    auto discarded = unique_target_path(dir.path, "x.bin", ".part", pool()).value();
    discarded.discard();
    EXPECT_EQ(entries(dir.path), 0u);
}

TEST(ReservedFile, ALeftoverPartFileIsNotReused) {
    TempFolder dir;
    dir.file("movie.mp4.part", "someone's half file");
    auto reserved = unique_target_path(dir.path, "movie.mp4", ".part", pool()).value();
    EXPECT_EQ(reserved.final_path(), dir.path / "movie (1).mp4");
    EXPECT_EQ(qv::read_file(dir.path / "movie.mp4.part").value(), "someone's half file");
}

TEST(ReservedFile, FailsWithTheCreationErrorInAMissingFolder) {
    TempFolder dir;
    auto reserved = unique_target_path(dir.path / "missing", "a.txt", ".part", pool());
    ASSERT_FALSE(reserved);
    EXPECT_TRUE(qv::is_not_found(reserved.error().code)) << reserved.error().code.message();
}

TEST(OutputFile, LargeFileFlushedInTheBackgroundKeepsItsBytesAcrossAMove) {
    TempFolder dir;
    Bytes block(256 * 1024);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131 + i / 251);
    const std::size_t blocks = early_flush_step / block.size() + 7;  // past one flush step
    auto file = OutputFile::create_new(dir.path / "big.bin", pool()).value();
    for (std::size_t i = 0; i < blocks / 2; ++i) ASSERT_TRUE(write(file, block));
    // Moved while a background flush may be running: the flush follows the file.
    OutputFile moved = std::move(file);
    for (std::size_t i = blocks / 2; i < blocks; ++i) ASSERT_TRUE(write(moved, block));
    ASSERT_TRUE(flush(moved));
    ASSERT_TRUE(write(moved, block));  // still writable after the final flush
    ASSERT_TRUE(flush(moved));
    moved.close();
    const std::string content = qv::read_file(dir.path / "big.bin").value();
    ASSERT_EQ(content.size(), (blocks + 1) * block.size());
    for (std::size_t i = 0; i <= blocks; ++i) {
        ASSERT_EQ(0, std::memcmp(content.data() + i * block.size(), block.data(), block.size())) << "block " << i;
    }
}

}  // namespace
