#pragma once
// A test that starts the real programs: a fresh application-data folder for
// them and a console of its own, which the programs attach to as their
// parent's; and Media Foundation switched off for some of them.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "qv/core/files.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/temp_folder.hpp"

namespace qv::testing {

// Media Foundation switched off for one program while this lives, as on a
// Windows 10 N edition without the Media Feature Pack: Wine's override for
// that program's name disables mfplat.dll (and so everything importing it).
// Wine reads it from the prefix's registry at each DLL load, not from the
// environment a Windows parent hands on: it must outlive the program's run.
class WithoutMediaFoundation {
public:
    explicit WithoutMediaFoundation(std::wstring program)
        : key_(L"Software\\Wine\\AppDefaults\\" + program + L"\\DllOverrides") {
        const wchar_t disabled[] = L"";
        EXPECT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key_.c_str(), L"mfplat", REG_SZ, disabled, sizeof disabled),
                  ERROR_SUCCESS);
    }
    ~WithoutMediaFoundation() { RegDeleteKeyValueW(HKEY_CURRENT_USER, key_.c_str(), L"mfplat"); }
    WithoutMediaFoundation(const WithoutMediaFoundation&) = delete;
    WithoutMediaFoundation& operator=(const WithoutMediaFoundation&) = delete;

private:
    std::wstring key_;
};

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
