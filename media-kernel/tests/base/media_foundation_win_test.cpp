// Media Foundation as the kernel starts it: present under Wine, where the
// kernel must have it and stay able to use it; and, where it cannot be used,
// what failed with its code (a stand-in DLL refuses MFStartup as Safe Mode
// does, a system DLL lacks its entry points).
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "base/media_foundation_win.hpp"
#include "qv/kernel/bindings.hpp"
#include "qv/media_kernel.h"

namespace qv::kernel {
namespace {

std::filesystem::path test_folder() {
    std::wstring buffer(32768, L'\0');
    buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return std::filesystem::path(buffer).parent_path();
}

// First in this program, which imports nothing of Media Foundation: an
// abandoned encode thread may drop the last reference to the DLL after the
// kernel, which then skipped MFShutdown; once started, the DLL stays loaded.
TEST(MediaFoundationStart, TheDllStaysLoadedOnceStarted) {
    ASSERT_EQ(GetModuleHandleW(L"mfplat.dll"), nullptr) << "nothing has loaded Media Foundation before this test";
    MediaKernel* kernel = nullptr;
    ASSERT_EQ(kernel_create(&kernel, nullptr, 0), QV_KERNEL_OK);
    kernel_destroy(kernel);
    EXPECT_NE(GetModuleHandleW(L"mfplat.dll"), nullptr);
}

// Where Media Foundation is there (under Wine it is), the kernel has it: no
// flag says otherwise, and nothing is missing.
TEST(MediaFoundationStart, AKernelWhereItIsPresentHasIt) {
    auto created = create_kernel_call();
    ASSERT_TRUE(created) << created.error().display();
    const KernelHandle handle(*created);
    EXPECT_EQ(get_caps_call(handle).flags & QV_CAPS_NO_MEDIA_FOUNDATION, 0u);
    char buffer[64] = "untouched";
    EXPECT_EQ(kernel_get_media_foundation_problem(handle.get(), buffer, sizeof buffer), QV_KERNEL_OK);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(media_foundation_problem_call(handle), std::nullopt);
    EXPECT_EQ(kernel_get_media_foundation_problem(nullptr, buffer, sizeof buffer), QV_KERNEL_BAD_ARGUMENT);
}

// Only a missing DLL is "not installed"; every other failure says what failed.
TEST(MediaFoundationStart, SaysWhatFailedWithItsCode) {
    const std::wstring failing = (test_folder() / L"failing-mfplat.dll").wstring();
    struct Case {
        std::wstring dll;
        bool not_installed;
        std::string text;
    };
    const Case cases[] = {
        {L"no-such-mfplat.dll", true, std::string(media_foundation_missing)},
        {L"version.dll", false, "version.dll 缺少导出 MFStartup"},
        {failing, false, "MFStartup 失败 (0xC00D36EF)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto started = start_media_foundation(c.dll.c_str());
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().not_installed, c.not_installed);
        EXPECT_EQ(started.error().text, c.text);
    }
}

}  // namespace
}  // namespace qv::kernel
