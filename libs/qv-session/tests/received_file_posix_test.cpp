// Failures of a file's own writing thread, provoked with the process's file
// size limit (Linux only).
#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>

#include "qv/core/bytes.hpp"
#include "qv/session/received_file.hpp"
#include "qv/testing/run_task.hpp"
#include "qv/testing/temp_folder.hpp"

namespace {

using namespace qv::session;

// Lowers the file size limit for the scope; writes past it fail with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lowered = old_;
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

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
