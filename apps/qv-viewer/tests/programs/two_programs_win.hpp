#pragma once
// Both programs under Wine, as a user starts them: a fresh application-data
// folder (ProgramTest), the host's password set with --set-password, the host
// listening on loopback without a signalling server (--no-server), and the
// viewer reaching it with --connect and the password from QV_PASSWORD.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"
#include "qv/testing/child_process.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/program_test.hpp"
#include "qv/testing/program_windows.hpp"

namespace qv::testing::two_programs {

using namespace std::chrono_literals;

// The build folder: this test lives in <build>/apps/qv-viewer/tests.
inline std::filesystem::path programs() {
    std::wstring buffer(32768, L'\0');
    buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return std::filesystem::path(buffer).parent_path().parent_path().parent_path();
}
inline std::filesystem::path host_program() { return programs() / L"qv-host" / L"qv-host.exe"; }
inline std::filesystem::path viewer_program() { return programs() / L"qv-viewer" / L"qv-viewer.exe"; }

inline std::uint16_t free_udp_port() {
    asio::io_context io;
    asio::ip::udp::socket socket(io, {asio::ip::udp::v4(), 0});
    return socket.local_endpoint().port();
}

using qv::testing::window_of;

// Pumps this thread's messages while waiting, so windows of the test itself
// stay responsive.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        Sleep(20);
    }
    return condition();
}

class ViewerAndHost : public ProgramTest {
protected:
    // Wine has no Media Foundation H.264 encoder: the host encodes with OpenH264.
    ScopedEnv encoder{"QV_ENCODER", "openh264"};
    std::uint16_t port = free_udp_port();

    // The host's access password, set as its user sets it.
    void set_host_password(std::wstring_view password) {
        PipedProcess setting(host_program(), L"--set-password " + std::wstring(password), DETACHED_PROCESS);
        ASSERT_TRUE(setting.started()) << path_text(host_program()) << ": " << setting.start_failure();
        ASSERT_EQ(setting.wait(60s), 0u) << setting.out() << setting.err();
    }

    // The host listening on `port` without a signalling server, once it
    // waits for a controller; nothing when it never gets there.
    std::unique_ptr<PipedProcess> start_host(std::wstring_view more_arguments = {}) {
        std::wstring arguments = L"--no-server --no-elevate --listen " + std::to_wstring(port);
        if (!more_arguments.empty()) arguments += L" " + std::wstring(more_arguments);
        auto host = std::make_unique<PipedProcess>(host_program(), arguments, DETACHED_PROCESS);
        if (!host->started() || !host->wait_for_out("等待控制端连接", 120s)) {
            ADD_FAILURE() << "the host did not start listening " << host->start_failure() << "\n"
                          << host->out() << host->err();
            return nullptr;
        }
        return host;
    }

    // The viewer connecting to the host at `port` (the password comes from
    // QV_PASSWORD in the test's environment).
    std::unique_ptr<PipedProcess> start_viewer(std::wstring_view more_arguments = {}) {
        return start_viewer_to(L"127.0.0.1", more_arguments);
    }
    // The same, reaching the host through `address`, one of this machine's own.
    std::unique_ptr<PipedProcess> start_viewer_to(std::wstring_view address, std::wstring_view more_arguments = {}) {
        std::wstring arguments = L"--connect " + std::wstring(address) + L":" + std::to_wstring(port);
        if (!more_arguments.empty()) arguments += L" " + std::wstring(more_arguments);
        auto viewer = std::make_unique<PipedProcess>(viewer_program(), arguments, DETACHED_PROCESS);
        if (!viewer->started()) {
            ADD_FAILURE() << "the viewer did not start: " << path_text(viewer_program()) << ": "
                          << viewer->start_failure();
            return nullptr;
        }
        return viewer;
    }

    // The host with `password` set and listening (with `host_arguments`),
    // then the viewer reaching it with that password from QV_PASSWORD (with
    // `viewer_arguments`). A start that fails is a fatal failure: call it
    // under ASSERT_NO_FATAL_FAILURE.
    struct Both {
        std::unique_ptr<PipedProcess> host;
        std::unique_ptr<PipedProcess> viewer;
    };
    void start_both(Both& both, std::wstring_view password, std::wstring_view host_arguments,
                    std::wstring_view viewer_arguments) {
        ASSERT_NO_FATAL_FAILURE(set_host_password(password));
        both.host = start_host(host_arguments);
        ASSERT_TRUE(both.host);
        const ScopedEnv given{"QV_PASSWORD", wide_to_utf8(password)};
        both.viewer = start_viewer(viewer_arguments);
        ASSERT_TRUE(both.viewer);
    }

    // The viewer's user closes its picture window: the viewer ends its
    // session and itself, with 0.
    static ::testing::AssertionResult close_picture_window(PipedProcess& viewer, HWND window) {
        PostMessageW(window, WM_CLOSE, 0, 0);
        return viewer.ends_with(0, std::chrono::seconds(60));
    }

    // The viewer's picture window. A new host's first-connection notice waits
    // for the user before the window opens: its OK button ends it.
    static HWND picture_window(const PipedProcess& viewer, std::chrono::milliseconds limit = 120s) {
        HWND window = nullptr;
        wait_until(
            [&] {
                if (HWND notice = window_of(L"#32770", viewer.id())) PostMessageW(notice, WM_COMMAND, IDOK, 0);
                window = window_of(L"QuillvaneViewerWindow", viewer.id());
                return window != nullptr;
            },
            limit);
        return window;
    }
};

}  // namespace qv::testing::two_programs
