// The harness that runs the programs under test: what a program wrote is kept,
// and its end ends the wait even when a process it started still holds its
// output.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "qv/core/win/unique_handle.hpp"
#include "qv/testing/child_process.hpp"
#include "qv/testing/pipe_reader.hpp"
#include "qv/testing/program_windows.hpp"
#include "qv/winui/program_path.hpp"

namespace {

using namespace std::chrono_literals;
using qv::testing::PipedProcess;

std::filesystem::path lingering_child() {
    return qv::winui::own_program_path().value_or(L"").parent_path() / L"qv-testing-lingering-child.exe";
}

// Ends the left-behind process however the test ends.
struct EndsProcess {
    DWORD id = 0;
    ~EndsProcess() {
        if (id == 0) return;
        const qv::win::unique_handle process(OpenProcess(PROCESS_TERMINATE, FALSE, id));
        if (process) TerminateProcess(process.get(), 0);
    }
};

TEST(PipedProcess, TheProgramsEndEndsTheWaitWhenAProcessItStartedHoldsItsOutput) {
    EndsProcess left_behind;
    std::string out;
    const auto started = std::chrono::steady_clock::now();
    {
        PipedProcess parent(lingering_child(), L"parent");
        ASSERT_TRUE(parent.started()) << parent.start_failure();
        ASSERT_EQ(parent.wait(60s), 0u) << parent.out();
        ASSERT_TRUE(parent.wait_for_out("child ", 10s)) << parent.out();
        out = parent.out();
        left_behind.id = static_cast<DWORD>(std::stoul(out.substr(out.find("child ") + 6)));
    }
    // The child sleeps for 90 s: a harness that waits for the pipe to break
    // is still here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 45s);
    EXPECT_NE(out.find("parent wrote this"), std::string::npos) << out;
}

// A program that prints and ends at once: everything it printed is there as
// soon as the wait for its end answers, however fast it was.
TEST(PipedProcess, AllOfAQuickProgramsOutputIsThereWhenItsEndIsSeen) {
    std::string expected;
    for (int line = 0; line < 1000; ++line) {
        char text[32];
        std::snprintf(text, sizeof(text), "line %04d of a burst\r\n", line);
        expected += text;
    }
    for (int round = 0; round < 20; ++round) {
        PipedProcess burst(lingering_child(), L"burst");
        ASSERT_TRUE(burst.started()) << burst.start_failure();
        ASSERT_EQ(burst.wait(60s), 0u);
        const std::string out = burst.out();
        ASSERT_EQ(out.size(), expected.size()) << "round " << round;
        EXPECT_EQ(out, expected) << "round " << round;
    }
}

// Until `id` has ended, without reading its status.
void wait_until_gone(DWORD id) {
    const qv::win::unique_handle process(OpenProcess(SYNCHRONIZE, FALSE, id));
    ASSERT_TRUE(process);
    ASSERT_EQ(WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
}

// A program the test meant to end itself that ended on its own meanwhile
// (a crash, a quit) fails the test with its status, a crash's with its own
// line; one still running fails it too, named, and is ended by force; one
// whose status was read is done with.
TEST(PipedProcess, AProgramThatEndedWhileNobodyLookedOrStillRunsFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(
        {
            PipedProcess failing(lingering_child(), L"fail 5");
            wait_until_gone(failing.id());
        },
        "lingering-child.exe had already ended, with status 5 (0x5), when the test came to end it");
    EXPECT_NONFATAL_FAILURE(
        {
            PipedProcess quit(lingering_child(), L"fail 0");
            wait_until_gone(quit.id());
        },
        "failing with 0");
    EXPECT_NONFATAL_FAILURE(
        {
            PipedProcess crashed(lingering_child(), L"fail 3221225477");
            wait_until_gone(crashed.id());
        },
        "[crash] qv-testing-lingering-child.exe ended with status 0xC0000005, an exception's code\n"
        "qv-testing-lingering-child.exe had already ended");
    EXPECT_NONFATAL_FAILURE(
        {
            PipedProcess aborted(lingering_child(), L"fail 3");
            wait_until_gone(aborted.id());
        },
        "[crash] qv-testing-lingering-child.exe ended with status 3, as abort() ends a program under Wine\n");
    EXPECT_NONFATAL_FAILURE({ PipedProcess still_running(lingering_child(), L"child"); },
                            "qv-testing-lingering-child.exe was still running when the test ended");
    {
        PipedProcess read(lingering_child(), L"fail 5");
        EXPECT_EQ(read.wait(60s), 5u);
    }
}

TEST(PipedProcess, EndsWithNamesTheStatusAndTheLastLines) {
    PipedProcess failing(lingering_child(), L"fail 1");
    const ::testing::AssertionResult ended = failing.ends_with(0, 60s);
    EXPECT_FALSE(ended);
    EXPECT_THAT(ended.message(), ::testing::HasSubstr("ended with status 1 (0x1), not 0 (0x0)"));
    EXPECT_THAT(ended.message(), ::testing::HasSubstr("failing with 1"));
    EXPECT_THAT(ended.message(), ::testing::Not(::testing::HasSubstr("[crash]")));
    EXPECT_TRUE(failing.ends_with(1, 1s));

    PipedProcess aborted(lingering_child(), L"fail 3");
    const ::testing::AssertionResult crashed = aborted.ends_with(0, 60s);
    EXPECT_THAT(crashed.message(),
                ::testing::StartsWith("[crash] qv-testing-lingering-child.exe ended with status 3, as abort() ends a "
                                      "program under Wine\nqv-testing-lingering-child.exe ended with status 3"));

    PipedProcess sleeping(lingering_child(), L"sleep 3000");
    const ::testing::AssertionResult running = sleeping.ends_with(0, 100ms);
    EXPECT_FALSE(running);
    EXPECT_THAT(running.message(), ::testing::HasSubstr("had not ended 100 ms later"));
    EXPECT_TRUE(sleeping.ends_with(0, 60s));
}

// A crash's status read with wait(), which a test may only compare, is
// reported with its crash line all the same (on standard error, where the
// tests' crash expression reads it: captured here, so that this test passes);
// a program's own status is not.
TEST(PipedProcess, WaitReportsACrashsStatusWithItsCrashLine) {
    const struct {
        const wchar_t* arguments;
        DWORD status;
        const char* printed;
    } cases[] = {
        {L"fail 3", 3, "[crash] qv-testing-lingering-child.exe ended with status 3, as abort() ends a program under Wine\n"},
        {L"fail 3221225477", 0xC0000005, "[crash] qv-testing-lingering-child.exe ended with status 0xC0000005, an "
                                         "exception's code\n"},
        {L"fail 5", 5, ""},
    };
    for (const auto& c : cases) {
        PipedProcess child(lingering_child(), c.arguments);
        ::testing::internal::CaptureStderr();
        const auto status = child.wait(60s);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(printed, c.printed);
    }
}

// A failure's message holds the last 30 lines of a long output, whole and in
// order, and nothing before them.
TEST(PipedProcess, AFailuresMessageEndsWithTheLastLinesOfALongOutput) {
    PipedProcess burst(lingering_child(), L"burst");
    const ::testing::AssertionResult ended = burst.ends_with(7, 60s);
    ASSERT_FALSE(ended);
    std::string last;
    for (int line = 970; line < 1000; ++line) {
        char text[32];
        std::snprintf(text, sizeof(text), "line %04d of a burst\r\n", line);
        last += text;
    }
    EXPECT_THAT(ended.message(),
                ::testing::HasSubstr("--- last lines of qv-testing-lingering-child.exe's output:\n" + last +
                                     "--- and of its errors:\n"));
    EXPECT_THAT(ended.message(), ::testing::Not(::testing::HasSubstr("line 0969")));
}

// The host is quit from its tray only once it said its session is over; one
// that ended before (a crash on its way out of the session, a quit of its
// own) fails at once with its status and last lines. The lingering child
// stands in for a host that has no tray: it prints "failing with <n>" and
// ends with n.
TEST(QuitHostFromTray, AHostThatEndedBeforeItWasQuitFailsWithItsStatus) {
    const auto started = std::chrono::steady_clock::now();
    {
        PipedProcess host(lingering_child(), L"fail 5");
        const ::testing::AssertionResult quit = qv::testing::quit_host_from_tray(host);
        EXPECT_FALSE(quit);
        EXPECT_THAT(quit.message(), ::testing::StartsWith("qv-testing-lingering-child.exe ended with status 5 (0x5) "
                                                          "before it printed \"本次会话结束（\" 1 time\n"));
        EXPECT_THAT(quit.message(), ::testing::HasSubstr("failing with 5"));
    }
    {
        PipedProcess host(lingering_child(), L"fail 3221225477");
        // The crash's line is printed as the end is read: held here, where the
        // crash is the case under test, so that the run's crash rule does not
        // take it for one of the test's own.
        ::testing::internal::CaptureStderr();
        const ::testing::AssertionResult quit = qv::testing::quit_host_from_tray(host, 2);
        EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                    ::testing::HasSubstr("[crash] qv-testing-lingering-child.exe ended with status 0xC0000005"));
        EXPECT_THAT(quit.message(),
                    ::testing::StartsWith("[crash] qv-testing-lingering-child.exe ended with status 0xC0000005, an "
                                          "exception's code\nqv-testing-lingering-child.exe ended with status "
                                          "3221225477 (0xC0000005) before it printed \"本次会话结束（\" 2 times\n"));
    }
    {
        PipedProcess host(lingering_child(), L"fail 5");
        const ::testing::AssertionResult quit = qv::testing::quit_host_from_tray(host, 1, "failing with");
        EXPECT_THAT(quit.message(), ::testing::StartsWith("qv-testing-lingering-child.exe ended with status 5 (0x5) "
                                                          "before it was quit from its tray\n"));
    }
    // Not the minute the wait for the line allows.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// A program's last chunk can arrive just after a look found its pipe empty,
// and its end be seen just after that (a process it started still holds the
// pipe open): the chunk is kept all the same. The pause between the look and
// the end is made here, where the reader lets a test step in.
TEST(PipedProcess, ALastChunkWrittenJustAfterAnEmptyLookIsKept) {
    qv::win::unique_file read_end;
    qv::win::unique_file write_end;
    ASSERT_TRUE(CreatePipe(read_end.put(), write_end.put(), nullptr, 0));
    std::string got;
    std::mutex mutex;
    std::atomic<bool> ended{false};
    bool wrote = false;
    const auto write_last_chunk_and_end = [&] {
        if (wrote) return;
        wrote = true;
        DWORD written = 0;
        WriteFile(write_end.get(), "the last chunk", 14, &written, nullptr);
        ended = true;
    };
    std::thread reader(
        [&, pipe = read_end.release()] { qv::testing::read_pipe(pipe, got, mutex, ended, write_last_chunk_and_end); });
    reader.join();
    EXPECT_TRUE(wrote);
    EXPECT_EQ(got, "the last chunk");
}

}  // namespace
