#pragma once
// A test that starts the real programs: a fresh application-data folder for
// them and a console of its own, which the programs attach to as their parent's.
#include <windows.h>

#include <gtest/gtest.h>

#include "qv/core/files.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/temp_folder.hpp"

namespace qv::testing {

class ProgramTest : public ::testing::Test {
protected:
    TempFolder home;
    ScopedEnv appdata{"APPDATA", qv::path_text(home.path)};

    void SetUp() override {
        FreeConsole();
        ASSERT_TRUE(AllocConsole());
    }
    void TearDown() override { FreeConsole(); }
};

}  // namespace qv::testing
