#include "core/shared_password.hpp"

#include <gtest/gtest.h>

#include "qv/testing/temp_folder.hpp"

namespace qv::viewer {
namespace {

TEST(DialogRun, TypedPasswordTrimmedWinsUnlessItIsOnlyWhiteSpace) {
    const std::optional<std::string> configured = "k2v8q4";
    EXPECT_EQ(dialog_run_password(" m3p8x2\u3000", configured).value(), "m3p8x2");
    EXPECT_EQ(dialog_run_password("", configured).value(), configured);
    EXPECT_EQ(dialog_run_password(" \t\u3000", configured).value(), configured);
    EXPECT_EQ(dialog_run_password("", std::nullopt).value(), std::nullopt);  // clears what an earlier run held
    // Typed, it is the user's password for this run: never the configured one instead.
    EXPECT_FALSE(dialog_run_password("m3p 8x2", configured));

    const auto shared = std::make_shared<SharedPassword>(configured);
    shared->set(dialog_run_password("", std::nullopt).value());
    EXPECT_EQ(shared->get(), std::nullopt);
}

TEST(DialogRun, PrefillIsTheTrimmedLastCodeOrNothing) {
    qv::testing::TempFolder folder;
    EXPECT_EQ(read_dialog_prefill(folder.file("last-code.txt", " 123 456 789\r\n")), "123 456 789");
    EXPECT_EQ(read_dialog_prefill(folder.path / "missing.txt"), "");
    EXPECT_EQ(read_dialog_prefill(folder.file("bad.txt", "12\xff")), "");
    EXPECT_EQ(read_dialog_prefill(folder.path), "");  // a folder cannot be read
    EXPECT_EQ(last_code_path().filename(), "last-code.txt");
}

}  // namespace
}  // namespace qv::viewer
