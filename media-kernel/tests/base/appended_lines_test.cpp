// The encoder's log file: every line appended, and a file that cannot be
// written said once, natively and under Wine.
#include "base/appended_lines.hpp"

#include <gtest/gtest.h>

#include "qv/core/command_line.hpp"
#include "qv/core/files.hpp"
#include "qv/testing/temp_folder.hpp"

namespace {

using qv::kernel::AppendedLines;

TEST(AppendedLines, EveryLineIsAppendedAndAFileThatCannotBeWrittenIsSaidOnce) {
    qv::testing::TempFolder folder;
    AppendedLines writable("QV_ENC_LOG", folder.path / "enc.txt");
    EXPECT_EQ(writable.append("[enc] one"), std::nullopt);
    EXPECT_EQ(writable.append("[enc] two"), std::nullopt);
    EXPECT_EQ(qv::read_file(folder.path / "enc.txt").value_or("(missing)"), "[enc] one\n[enc] two\n");

    // A folder where the file should be: no line can go there.
    AppendedLines folder_named("QV_ENC_LOG", folder.path);
    const auto note = folder_named.append("[enc] one");
    EXPECT_EQ(note, "环境变量 QV_ENC_LOG 的值「" + qv::cli::shown_value(qv::path_text(folder.path)) +
                        "」指的文件写不进去，编码日志只写到标准错误");
    EXPECT_EQ(folder_named.append("[enc] two"), std::nullopt) << "said once";
}

}  // namespace
