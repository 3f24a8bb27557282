#include "qv/testing/program_windows.hpp"

#include <optional>
#include <string>

#include "qv/testing/program_end.hpp"

namespace qv::testing {

namespace {

std::size_t occurrences(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Polls until `condition` holds or the time is up; false then.
template <class Condition>
bool poll_until(Condition condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        Sleep(50);
    }
    return true;
}

}  // namespace

HWND window_of(const wchar_t* class_name, DWORD id) {
    for (HWND window = FindWindowExW(nullptr, nullptr, class_name, nullptr); window != nullptr;
         window = FindWindowExW(nullptr, window, class_name, nullptr)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == id) return window;
    }
    return nullptr;
}

::testing::AssertionResult quit_host_from_tray(PipedProcess& host, int times, std::string_view line,
                                               std::chrono::milliseconds limit) {
    // A session that ends is over only when the host says so: a host quit
    // before that would hide a crash on its way out of the session. A host
    // that ended before it was quit (a crash, a quit of its own) fails at
    // once, with its status.
    const auto wanted = static_cast<std::size_t>(times);
    const auto printed = [&] { return occurrences(host.out(), line) + occurrences(host.err(), line); };
    std::optional<DWORD> early_end;
    const auto ended = [&] { return (early_end = host.wait(std::chrono::milliseconds(0))).has_value(); };
    const auto ended_early = [&](std::string_view before) {
        return ::testing::AssertionFailure() << crash_line(host.name(), *early_end) << host.name()
                                             << " ended with status " << status_text(*early_end) << " " << before
                                             << "\n"
                                             << host.last_lines();
    };
    if (!poll_until([&] { return printed() >= wanted || ended(); }, limit)) {
        return ::testing::AssertionFailure() << host.name() << " printed \"" << line << "\" " << printed()
                                             << " times, not " << times << ", within "
                                             << limit.count() << " ms\n"
                                             << host.last_lines();
    }
    // Its last lines are all there once its end is seen.
    if (early_end && printed() < wanted) {
        return ended_early("before it printed \"" + std::string(line) + "\" " + std::to_string(times) +
                           (times == 1 ? " time" : " times"));
    }
    HWND tray = nullptr;
    if (!poll_until([&] { return (tray = window_of(host_tray_class, host.id())) != nullptr || ended(); }, limit)) {
        return ::testing::AssertionFailure() << host.name() << " has no tray window to quit it from\n"
                                             << host.last_lines();
    }
    if (early_end) return ended_early("before it was quit from its tray");
    PostMessageW(tray, WM_COMMAND, MAKEWPARAM(host_tray_exit_command, 0), 0);
    return host.ends_with(0, limit);
}

}  // namespace qv::testing
