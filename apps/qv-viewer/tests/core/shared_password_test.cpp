#include "core/shared_password.hpp"

#include <gtest/gtest.h>

#include "qv/testing/temp_folder.hpp"

namespace qv::viewer {
namespace {

TEST(DialogRun, TypedPasswordWinsUnlessItIsOnlyWhiteSpace) {
    const std::optional<std::string> configured = "from-option";
    EXPECT_EQ(dialog_run_password(" typed ", configured), " typed ");  // untrimmed
    EXPECT_EQ(dialog_run_password("", configured), configured);
    EXPECT_EQ(dialog_run_password(" \t\u3000", configured), configured);
    EXPECT_EQ(dialog_run_password("", std::nullopt), std::nullopt);  // clears what an earlier run held

    const auto shared = std::make_shared<SharedPassword>(configured);
    shared->set(dialog_run_password("", std::nullopt));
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
