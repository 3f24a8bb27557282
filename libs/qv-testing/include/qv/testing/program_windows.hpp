#pragma once
// Windows only. The windows of the programs a test started, and ending the
// host as its user does: from the tray menu.
#include <windows.h>

#include <chrono>
#include <string_view>

#include <gtest/gtest.h>

#include "qv/testing/child_process.hpp"

namespace qv::testing {

// A top-level window of `class_name` that belongs to process `id`.
HWND window_of(const wchar_t* class_name, DWORD id);

// The host's tray window and the command of its menu's "退出".
inline constexpr const wchar_t* host_tray_class = L"QuillvaneTray";
inline constexpr UINT host_tray_exit_command = 2;

// What the host prints when a session is over.
inline constexpr std::string_view host_session_end = "本次会话结束（";

// The host's user chooses "退出" in the tray once the host has printed
// `line` `times` times, on its output or its errors (by default: once it has
// seen its one session end).
// Success when it then ends with 0 within `limit`; otherwise what went wrong
// with the host's last lines.
::testing::AssertionResult quit_host_from_tray(PipedProcess& host, int times = 1,
                                               std::string_view line = host_session_end,
                                               std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace qv::testing
