// Failures of a file's own writing thread, provoked with the process's file
// size limit (Linux only).
#include <gtest/gtest.h>

#include "qv/core/bytes.hpp"
#include "qv/session/received_file.hpp"
#include "qv/testing/file_size_limit.hpp"
#include "qv/testing/run_task.hpp"
#include "qv/testing/temp_folder.hpp"

namespace {

using namespace qv::session;

using qv::testing::FileSizeLimit;

TEST(OutputFile, AWriteThatFailsOnAPoolThreadIsReportedNotLost) {
    qv::testing::TempFolder dir;
    const qv::Bytes block(256 * 1024, 0x5a);
    auto pool = std::make_shared<WritePool>();
    auto file = OutputFile::create_new(dir.path / "limited.bin", pool).value();
    std::error_code failure;
    {
        FileSizeLimit limit(2 * block.size());
        // The pool's thread fails past the limit while later blocks are
        // still accepted; the next call reports it.
        for (int i = 0; i < 16 && !failure; ++i) {
            if (auto wrote = qv::testing::run_task(file.write_all(block)); !wrote) failure = wrote.error();
        }
        if (!failure) {
            auto flushed = qv::testing::run_task(file.flush_to_disk());
            ASSERT_FALSE(flushed) << "the failed write was reported as a successful flush";
            failure = flushed.error();
        }
        file.close();
    }
    EXPECT_EQ(failure, std::errc::file_too_large);
}

}  // namespace
