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

// The programs whose Media Foundation a test may switch off.
inline constexpr const wchar_t* programs_without_media_foundation[] = {L"qv-host.exe", L"qv-viewer.exe"};

// Wine's per-program overrides of DLLs for `program`, in the prefix's registry.
inline std::wstring dll_overrides_key(const std::wstring& program) {
    return L"Software\\Wine\\AppDefaults\\" + program + L"\\DllOverrides";
}

// Removes the switch that turns Media Foundation off for `program`, if any.
inline void remove_media_foundation_switch(const std::wstring& program) {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, dll_overrides_key(program).c_str(), L"mfplat");
}

// Media Foundation switched off for one program while this lives, as on a
// Windows 10 N edition without the Media Feature Pack: Wine's override for
// that program's name disables mfplat.dll (and so everything importing it).
// Wine reads it from the prefix's registry at each DLL load, not from the
// environment a Windows parent hands on: it must outlive the program's run.
// A test killed before this is destroyed leaves the switch in the prefix, so
// every ProgramTest removes what an earlier run left before its first test.
class WithoutMediaFoundation {
public:
    explicit WithoutMediaFoundation(std::wstring program) : program_(std::move(program)) {
        remove_media_foundation_switch(program_);
        const wchar_t disabled[] = L"";
        EXPECT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, dll_overrides_key(program_).c_str(), L"mfplat", REG_SZ, disabled,
                                  sizeof disabled),
                  ERROR_SUCCESS);
    }
    ~WithoutMediaFoundation() { remove_media_foundation_switch(program_); }
    WithoutMediaFoundation(const WithoutMediaFoundation&) = delete;
    WithoutMediaFoundation& operator=(const WithoutMediaFoundation&) = delete;

private:
    std::wstring program_;
};

class ProgramTest : public ::testing::Test {
public:
    // Before the first test of a program's suite: the programs start with
    // Media Foundation whatever a killed run left in the prefix.
    static void SetUpTestSuite() {
        for (const wchar_t* program : programs_without_media_foundation) remove_media_foundation_switch(program);
    }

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
