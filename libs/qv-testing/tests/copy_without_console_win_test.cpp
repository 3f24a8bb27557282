// A test run in a copy of its program without a console passes only when
// the copy ran that one test and it passed: a filter that matched nothing
// and a skipped test also end the copy with exit code 0.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "qv/testing/copy_without_console.hpp"

namespace {

// Run only as copies by the case below.
TEST(CopyWithoutConsoleTarget, Passes) {}
TEST(CopyWithoutConsoleTarget, SkipsWhenCopied) {
    if (qv::testing::is_copy_without_console()) GTEST_SKIP() << "skipped in the copy";
}
TEST(CopyWithoutConsoleTarget, FailsWhenCopied) { EXPECT_FALSE(qv::testing::is_copy_without_console()); }

TEST(CopyWithoutConsole, OnlyARunThatPassedItsOneTestCounts) {
    qv::testing::run_in_copy_without_console("CopyWithoutConsoleTarget.Passes");
    EXPECT_NONFATAL_FAILURE(qv::testing::run_in_copy_without_console("CopyWithoutConsoleTarget.NoSuchTest"),
                            "ran no test");
    EXPECT_NONFATAL_FAILURE(qv::testing::run_in_copy_without_console("CopyWithoutConsoleTarget.SkipsWhenCopied"),
                            "skipped its test");
    EXPECT_NONFATAL_FAILURE(qv::testing::run_in_copy_without_console("CopyWithoutConsoleTarget.FailsWhenCopied"),
                            "failed (exit code 1)");
}

}  // namespace
