// A reception that fails removes its temporary file even while another
// program has opened it, as a virus scanner or a file manager's preview does
// with a new file (Windows only: there an open file holds its name).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "qv/core/bytes.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/session/received_file.hpp"
#include "qv/testing/run_task.hpp"
#include "qv/testing/temp_folder.hpp"

namespace {

using namespace qv::session;
namespace fs = std::filesystem;

// True once `path` is gone, within five seconds (the pool closes the file
// when its write in progress is done).
bool goes_within_seconds(const fs::path& path) {
    for (int i = 0; i < 500 && fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !fs::exists(path);
}

TEST(OutputFile, ADroppedReceptionGoesThoughAnotherProgramOpenedItsFile) {
    struct Reader {
        const char* who;
        DWORD share;
    } readers[] = {
        {"a reader that allows deletion (as Explorer opens files)", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
        {"a reader that does not (as the C runtime's fopen opens files)", FILE_SHARE_READ | FILE_SHARE_WRITE},
    };
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.who);
        qv::testing::TempFolder dir;
        const fs::path part = dir.path / "报告.pdf.part";
        auto pool = std::make_shared<WritePool>();
        auto file = OutputFile::create_new(part, pool).value();
        ASSERT_TRUE(qv::testing::run_task(file.write_all(qv::Bytes(4096, 0x5a))));
        ASSERT_TRUE(qv::testing::run_task(file.flush_to_disk()));
        // Opened, or refused because it would keep the file there: either way
        // the file must go once the reader lets go.
        qv::win::unique_file held(CreateFileW(part.c_str(), GENERIC_READ, reader.share, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
        file.close_and_delete();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        held.reset();
        EXPECT_TRUE(goes_within_seconds(part)) << "the temporary file stayed after its reception was dropped";
    }
}

}  // namespace
