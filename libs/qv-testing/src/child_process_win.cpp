#include "qv/testing/child_process.hpp"

#include <algorithm>
#include <cstdio>

#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"
#include "qv/testing/pipe_reader.hpp"
#include "qv/testing/program_end.hpp"

namespace qv::testing {

namespace {

// The last `count` lines of `text` (all of it when it has fewer).
std::string tail_lines(const std::string& text, std::size_t count) {
    // `from` is the line break before the lines kept so far.
    std::size_t from = text.size();
    if (from > 0 && text[from - 1] == '\n') --from;
    for (std::size_t lines = 0; lines < count; ++lines) {
        const auto newline = from == 0 ? std::string::npos : text.rfind('\n', from - 1);
        if (newline == std::string::npos) return text;
        from = newline;
    }
    return text.substr(from + 1);
}

}  // namespace

// Under Wine a terminated program's output has stayed open for minutes with
// no process of its own left: waiting for the pipe to break would then hang
// the test in its teardown.
void read_pipe(HANDLE read_end, std::string& into, std::mutex& mutex, const std::atomic<bool>& stop,
               const std::function<void()>& after_empty_look) {
    win::unique_file pipe(read_end);
    char buffer[4096];
    const auto keep = [&](DWORD got) {
        std::lock_guard lock(mutex);
        into.append(buffer, got);
    };
    for (;;) {
        // Read before the look: whatever the program wrote before it ended
        // is in the pipe by the time its end is seen, so an empty pipe after
        // that is truly drained. Read after the look, a last chunk written in
        // between would be left behind.
        const bool stopping = stop.load();
        DWORD available = 0;
        if (!PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr)) {
            // Every writer is gone, but what they wrote last may still be
            // queued: reads take it until the pipe reports its end, and
            // cannot block now that nobody can write.
            DWORD got = 0;
            while (ReadFile(pipe.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) keep(got);
            return;
        }
        if (available == 0) {
            if (after_empty_look) after_empty_look();
            if (stopping) return;
            Sleep(10);
            continue;
        }
        DWORD got = 0;
        if (!ReadFile(pipe.get(), buffer, std::min<DWORD>(available, sizeof(buffer)), &got, nullptr) || got == 0) {
            return;
        }
        keep(got);
    }
}

PipedProcess::PipedProcess(const std::filesystem::path& program, std::wstring_view arguments, DWORD creation_flags)
    : name_(path_text(program.filename())) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    win::unique_file out_read;
    win::unique_file child_out;
    win::unique_file err_read;
    win::unique_file child_err;
    if (!CreatePipe(out_read.put(), child_out.put(), &inheritable, 0) ||
        !CreatePipe(err_read.put(), child_err.put(), &inheritable, 0)) {
        start_failure_ = "CreatePipe failed with error " + std::to_string(GetLastError());
        return;
    }
    // Only the writing ends go to the child.
    SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);

    std::wstring command_line = L"\"" + program.wstring() + L"\"";
    if (!arguments.empty()) command_line += L" " + std::wstring(arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = child_out.get();
    startup.hStdError = child_err.get();
    // Wine's process creation failed once in a long test run, with the same
    // program starting fine before and after (400 of 400 starts in a loop):
    // a start that fails is tried once more, and said so on the test's error
    // output, so a harness hiccup does not pass for a fault of the program.
    // Only a failed call is tried again: Wine starts a Unix program (a test
    // script) without giving a process handle, and that start succeeded.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        PROCESS_INFORMATION info{};
        if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, creation_flags, nullptr,
                           nullptr, &startup, &info)) {
            const win::unique_handle thread(info.hThread);
            process_.reset(info.hProcess);
            id_ = info.dwProcessId;
            if (attempt > 1) {
                std::fprintf(stderr, "[harness] started on the second try after: %s\n", start_failure_.c_str());
            }
            start_failure_.clear();
            break;
        }
        start_failure_ = "CreateProcessW failed with error " + std::to_string(GetLastError());
        if (attempt == 1) Sleep(500);
    }
    // A program started without a process handle (Wine starts Unix programs
    // so) cannot be waited for, and nothing is read from it.
    if (!process_) return;
    out_reader_ = std::thread([this, pipe = out_read.release()] { read_pipe(pipe, out_, mutex_, stop_readers_); });
    err_reader_ = std::thread([this, pipe = err_read.release()] { read_pipe(pipe, err_, mutex_, stop_readers_); });
}

PipedProcess::~PipedProcess() {
    hold_program_end(process_.get(), status_read_, name_, [this] {
        finish_reading();
        return last_lines();
    });
    finish_reading();
}

void PipedProcess::finish_reading() {
    // The program has ended, so whatever it wrote is in the pipes: the
    // readers take that and stop.
    stop_readers_ = true;
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

std::string PipedProcess::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string PipedProcess::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

std::string PipedProcess::last_lines(std::size_t count) const {
    std::lock_guard lock(mutex_);
    return "--- last lines of " + name_ + "'s output:\n" + tail_lines(out_, count) + "--- and of its errors:\n" +
           tail_lines(err_, count);
}

bool PipedProcess::wait_for(const std::string& buffer, std::string_view text, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (buffer.find(text) != std::string::npos) return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        Sleep(50);
    }
}

bool PipedProcess::wait_for_out(std::string_view text, std::chrono::milliseconds limit) const {
    return wait_for(out_, text, limit);
}

bool PipedProcess::wait_for_err(std::string_view text, std::chrono::milliseconds limit) const {
    return wait_for(err_, text, limit);
}

std::optional<DWORD> PipedProcess::wait(std::chrono::milliseconds limit) {
    const auto code = wait_quietly(limit);
    if (code) report_crash(name_, *code);
    return code;
}

std::optional<DWORD> PipedProcess::wait_quietly(std::chrono::milliseconds limit) {
    if (!process_ || WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) return std::nullopt;
    // What the program printed before it ended is all there once this
    // answers: the readers poll, and may not have taken its last lines yet.
    finish_reading();
    status_read_ = true;
    return code;
}

::testing::AssertionResult PipedProcess::ends_with(DWORD wanted, std::chrono::milliseconds limit) {
    if (!process_) return ::testing::AssertionFailure() << name_ << " did not start: " << start_failure_;
    const auto code = wait_quietly(limit);
    if (!code) {
        return ::testing::AssertionFailure() << name_ << " had not ended " << limit.count() << " ms later\n"
                                             << last_lines();
    }
    if (*code != wanted) {
        return ::testing::AssertionFailure() << crash_line(name_, *code) << name_ << " ended with status "
                                             << status_text(*code) << ", not "
                                             << status_text(wanted) << "\n"
                                             << last_lines();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace qv::testing
