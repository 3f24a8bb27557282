#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qv/core/win/unique_handle.hpp"
#include "qv/winui/elevation.hpp"
#include "qv/winui/elevation_win.hpp"
#include "win_test_support.hpp"

namespace {

using qv::winui::testing::ChildStart;

TEST(Elevation, AgreesWithTheTokensElevationType) {
    qv::win::unique_handle token;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()));
    TOKEN_ELEVATION_TYPE type{};
    DWORD size = 0;
    const bool queried = GetTokenInformation(token.get(), TokenElevationType, &type, sizeof(type), &size);
    ASSERT_TRUE(queried);
    // A split token says which half this is. A default token (no split: a
    // standard user, or an administrator with the prompt switched off) holds
    // the administrators' rights exactly when that group is enabled in it.
    if (type == TokenElevationTypeFull) {
        EXPECT_TRUE(qv::winui::is_elevated());
    } else if (type == TokenElevationTypeLimited) {
        EXPECT_FALSE(qv::winui::is_elevated());
    } else {
        ASSERT_EQ(type, TokenElevationTypeDefault);
        SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
        PSID administrators = nullptr;
        ASSERT_TRUE(AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                             0, 0, 0, 0, 0, &administrators));
        BOOL member = FALSE;
        const bool checked = CheckTokenMembership(nullptr, administrators, &member);
        FreeSid(administrators);
        ASSERT_TRUE(checked);
        EXPECT_EQ(qv::winui::is_elevated(), member != FALSE);
    }
}

TEST(Elevation, OwnWindowInFrontIsNotElevated) {
    const qv::win::unique_window window(CreateWindowExW(0, L"STATIC", L"qv-winui own window",
                                                        WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr,
                                                        nullptr, GetModuleHandleW(nullptr), nullptr));
    ASSERT_TRUE(window);
    SetForegroundWindow(window.get());
    EXPECT_EQ(qv::winui::foreground_window_elevated(), qv::winui::foreground_not_elevated);
}

TEST(Elevation, AnotherProgramsWindowInFrontFollowsItsToken) {
    ChildStart start;
    start.arguments = L"window";
    qv::winui::testing::ChildProcess child(qv::winui::testing::test_program_folder() / L"qv-winui-console-child.exe",
                                           start);
    ASSERT_TRUE(child.started());

    // Wait until the child's window is the one in front.
    HWND front = nullptr;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
        front = GetForegroundWindow();
        DWORD owner = 0;
        if (front != nullptr) GetWindowThreadProcessId(front, &owner);
        if (owner == child.id()) break;
        front = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(front, nullptr) << "the child's window never came to the front";

    // The child runs with this process's token.
    const auto expected =
        qv::winui::is_elevated() ? qv::winui::foreground_elevated : qv::winui::foreground_not_elevated;
    EXPECT_EQ(qv::winui::foreground_window_elevated(), expected);
    PostMessageW(front, WM_CLOSE, 0, 0);
    EXPECT_EQ(child.wait(), 0u);
}

TEST(Elevation, RelaunchPassesOwnPathAndQuotedArguments) {
    std::vector<std::pair<std::filesystem::path, std::wstring>> launched;
    const auto record = [&](const std::filesystem::path& program, const std::wstring& parameters) {
        launched.emplace_back(program, parameters);
        return true;
    };
    const std::vector<std::string> arguments{"--listen", "47777", R"(C:\My Files\a.txt)", "", "--takeover"};
    EXPECT_TRUE(qv::winui::relaunch_elevated(arguments, record));
    ASSERT_EQ(launched.size(), 1u);

    std::wstring own(32768, L'\0');
    own.resize(GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
    EXPECT_EQ(launched[0].first, std::filesystem::path(own));
    EXPECT_EQ(launched[0].second, LR"(--listen 47777 "C:\My Files\a.txt" "" --takeover)");

    // A declined prompt answers false.
    EXPECT_FALSE(qv::winui::relaunch_elevated(arguments, [](const auto&, const auto&) { return false; }));
}

// Starts the console test child with `mode` in place of the copy the
// elevation prompt would start (Wine has no UAC), recording the parameters
// it was given and keeping a handle to the child in `kept`.
qv::winui::ElevatedProcessStart plain_child(std::wstring mode, std::vector<std::wstring>& parameters,
                                            qv::win::unique_handle& kept) {
    return [mode, &parameters, &kept](const std::filesystem::path&, const std::wstring& given) {
        parameters.push_back(given);
        const std::filesystem::path child = qv::winui::testing::test_program_folder() / L"qv-winui-console-child.exe";
        std::wstring command_line = L"\"" + child.wstring() + L"\" " + mode;
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION started{};
        if (!CreateProcessW(child.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &started)) {
            return qv::win::unique_handle();
        }
        const qv::win::unique_handle thread(started.hThread);
        DuplicateHandle(GetCurrentProcess(), started.hProcess, GetCurrentProcess(), kept.put(), 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        return qv::win::unique_handle(started.hProcess);
    };
}

// The elevated copy of an autostart command is waited for and its exit code
// handed back; a copy that has not ended within the time given (one showing a
// box nobody answers) is left running and no longer waited for.
TEST(Elevation, AWaitedRelaunchEndsWithTheCopysExitCodeOrGivesUpAfterItsTime) {
    using qv::winui::WaitedCopy;
    using namespace std::chrono_literals;
    const std::vector<std::string> arguments{"--install-startup", "--takeover"};
    std::vector<std::wstring> parameters;
    qv::win::unique_handle ended;
    const WaitedCopy exited =
        qv::winui::run_elevated_waiting(arguments, 60s, plain_child(L"exit 7", parameters, ended));
    EXPECT_EQ(exited.state, WaitedCopy::State::ended);
    EXPECT_EQ(exited.exit_code, 7);
    EXPECT_EQ(parameters, std::vector<std::wstring>{L"--install-startup --takeover"});

    qv::win::unique_handle slow;
    const WaitedCopy given_up =
        qv::winui::run_elevated_waiting(arguments, 1s, plain_child(L"sleep 120000", parameters, slow));
    EXPECT_EQ(given_up.state, WaitedCopy::State::still_running);
    ASSERT_TRUE(slow);
    EXPECT_EQ(WaitForSingleObject(slow.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "left running";
    TerminateProcess(slow.get(), 0);

    // A declined prompt starts nothing: nothing to wait for.
    EXPECT_EQ(qv::winui::run_elevated_waiting(arguments, 60s,
                                              [](const auto&, const auto&) { return qv::win::unique_handle(); })
                  .state,
              WaitedCopy::State::not_started);
}

}  // namespace
