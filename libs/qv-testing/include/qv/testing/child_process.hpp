#pragma once
// Windows only. A program started by a test with its standard output and
// error on pipes that are read as they come, so a test can wait for a line
// while the program keeps running.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "qv/core/win/unique_handle.hpp"

namespace qv::testing {

class PipedProcess {
public:
    // `arguments` follow the program path on the command line (already quoted).
    // `creation_flags` are those of CreateProcessW (for instance DETACHED_PROCESS).
    PipedProcess(const std::filesystem::path& program, std::wstring_view arguments, DWORD creation_flags = 0);
    PipedProcess(const PipedProcess&) = delete;
    PipedProcess& operator=(const PipedProcess&) = delete;
    // Holds the program to its end (program_end.hpp): one still running is
    // ended by force, which fails a test that has not failed yet; one that
    // ended while nobody read its status fails the test with that status.
    // Then waits for the readers to take what it wrote (not for processes it
    // started that hold its output).
    ~PipedProcess();

    bool started() const { return static_cast<bool>(process_); }
    // Why the program did not start ("" when it did): the failing call and its Windows error.
    const std::string& start_failure() const { return start_failure_; }
    DWORD id() const { return id_; }

    // Everything received so far.
    std::string out() const;
    std::string err() const;
    // The last `count` lines of each of the two, for a failure's message.
    std::string last_lines(std::size_t count = 30) const;
    // The program's file name, for messages.
    const std::string& name() const { return name_; }

    // Waits until the output (or error) holds `text`; false after the time.
    bool wait_for_out(std::string_view text, std::chrono::milliseconds limit) const;
    bool wait_for_err(std::string_view text, std::chrono::milliseconds limit) const;

    // The exit code, or nothing when it has not ended within the time. Once
    // it has ended, out() and err() hold everything it wrote; what a process
    // it started writes afterwards is no longer read. A crash's status is
    // reported with its crash line (program_end.hpp), whatever the test
    // makes of it.
    std::optional<DWORD> wait(std::chrono::milliseconds limit);

    // The wait above, as a check: success when the program ended with
    // `wanted` within the time; otherwise what it did (still running, or its
    // status, with its crash line) and its last lines.
    ::testing::AssertionResult ends_with(DWORD wanted, std::chrono::milliseconds limit);

private:
    // wait() without the crash report, for ends_with, whose failure holds it.
    std::optional<DWORD> wait_quietly(std::chrono::milliseconds limit);
    void finish_reading();
    bool wait_for(const std::string& buffer, std::string_view text, std::chrono::milliseconds limit) const;

    win::unique_handle process_;
    DWORD id_ = 0;
    std::string name_;
    bool status_read_ = false;
    std::string start_failure_;
    mutable std::mutex mutex_;
    std::string out_;
    std::string err_;
    std::atomic<bool> stop_readers_{false};
    std::thread out_reader_;
    std::thread err_reader_;
};

}  // namespace qv::testing
