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
// (a crash, a quit) fails the test with its status; one still running is
// ended by force without a word, and one whose status was read is done with.
TEST(PipedProcess, AProgramThatEndedWhileNobodyLookedFailsTheTestWithItsStatus) {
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
    { PipedProcess still_running(lingering_child(), L"child"); }
    {
        PipedProcess read(lingering_child(), L"fail 5");
        EXPECT_EQ(read.wait(60s), 5u);
    }
}

TEST(PipedProcess, EndsWithNamesTheStatusAndTheLastLines) {
    PipedProcess failing(lingering_child(), L"fail 3");
    const ::testing::AssertionResult ended = failing.ends_with(0, 60s);
    EXPECT_FALSE(ended);
    EXPECT_THAT(ended.message(), ::testing::HasSubstr("ended with status 3 (0x3), not 0 (0x0)"));
    EXPECT_THAT(ended.message(), ::testing::HasSubstr("failing with 3"));
    EXPECT_TRUE(failing.ends_with(3, 1s));

    PipedProcess sleeping(lingering_child(), L"child");
    const ::testing::AssertionResult running = sleeping.ends_with(0, 100ms);
    EXPECT_FALSE(running);
    EXPECT_THAT(running.message(), ::testing::HasSubstr("had not ended 100 ms later"));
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
