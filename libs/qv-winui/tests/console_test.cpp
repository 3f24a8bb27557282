#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/temp_folder.hpp"
#include "qv/winui/console.hpp"
#include "win_test_support.hpp"

namespace {

using qv::winui::testing::ChildStart;
using qv::testing::ScopedEnv;
using qv::testing::TempFolder;

const std::filesystem::path console_child = L"qv-winui-console-child.exe";

// The child attaches to the console of its parent, this test process: each
// test starts without a console and gives itself one only where it needs it.
class ConsoleAttach : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i) saved_[i] = GetStdHandle(ids_[i]);
        FreeConsole();
    }
    void TearDown() override {
        FreeConsole();
        for (int i = 0; i < 3; ++i) SetStdHandle(ids_[i], saved_[i]);
    }

    // Every character on the screen buffer of this process's console.
    static std::string console_screen_text() {
        const qv::win::unique_file screen(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                                      nullptr));
        if (!screen) return {};
        const HANDLE out = screen.get();
        CONSOLE_SCREEN_BUFFER_INFO info{};
        std::string text;
        if (GetConsoleScreenBufferInfo(out, &info)) {
            std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
            for (SHORT y = 0; y < info.dwSize.Y; ++y) {
                DWORD read = 0;
                ReadConsoleOutputCharacterW(out, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &read);
                text += qv::wide_to_utf8(std::wstring_view(row.data(), read));
                text += '\n';
            }
        }
        return text;
    }

    static std::filesystem::path child_path() { return qv::winui::testing::test_program_folder() / console_child; }

private:
    const DWORD ids_[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE saved_[3] = {};
};

// Lines through printf and the streams are plain ASCII: the C runtime writes
// them to a console byte by byte, and Wine's console, unlike Windows 10's,
// cannot join UTF-8 sequences split across writes.
TEST_F(ConsoleAttach, OutputOfEveryRuntimeStreamReachesTheParentConsoleInUtf8) {
    ASSERT_TRUE(AllocConsole());
    SetConsoleOutputCP(437);
    ChildStart start;
    start.arguments = L"print M1";  // no standard handles at all, as from a command prompt
    // Windows never gives a GUI program its parent's console; Wine does unless
    // told not to, which would leave nothing to attach to.
    start.creation_flags = DETACHED_PROCESS;
    const auto code = qv::winui::testing::run_child(child_path(), start);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1u) << "1 = attached, +2 = a print failed, +4 = second answer false";

    const std::string screen = console_screen_text();
    for (const char* expected : {"printf M1", "cout M1", "stderr M1", "cerr M1", "fd1 M1 你好", "fd2 M1 你好"}) {
        EXPECT_NE(screen.find(expected), std::string::npos) << expected << " not in:\n" << screen;
    }
    EXPECT_EQ(GetConsoleOutputCP(), 65001u);
    EXPECT_EQ(GetConsoleCP(), 65001u);
}

TEST_F(ConsoleAttach, RedirectedOutputStaysOnItsFileWithoutAConsole) {
    TempFolder dir;
    const auto file = dir.path / "out.txt";
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    qv::win::unique_file output(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(output);
    const HANDLE out = output.get();
    ChildStart start;
    start.arguments = L"print M2";
    start.std_output = out;
    start.std_error = out;
    start.inherit_handles = true;
    const auto code = qv::winui::testing::run_child(child_path(), start);
    output.reset();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0u) << "no console, and every print succeeded";

    const std::string text = qv::read_file(file).value();
    for (const char* expected : {"printf M2", "cout M2", "stderr M2", "cerr M2", "fd1 M2 你好", "fd2 M2 你好"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " not in:\n" << text;
    }
}

TEST_F(ConsoleAttach, WithoutAnyConsolePrintingStillSucceedsAndDiagnosticsAreWritten) {
    TempFolder dir;
    const auto bin = dir.path / "bin";
    const auto temp = dir.path / "temp";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(temp);
    std::filesystem::copy_file(child_path(), bin / console_child);

    ScopedEnv debug(qv::winui::console_debug_variable, "");
    ScopedEnv tmp("TMP", qv::path_text(temp));
    ScopedEnv temp_var("TEMP", qv::path_text(temp));
    ChildStart start;
    start.arguments = L"print M3";  // as from Explorer: no console, no handles
    for (int run = 0; run < 2; ++run) {
        const auto code = qv::winui::testing::run_child(bin / console_child, start);
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0u) << "no console, and every print succeeded";
    }

    // One line per start, in the temporary folder and beside the program.
    for (const auto& log : {temp / "qv-console.log", bin / "qv-console.log"}) {
        const auto text = qv::read_file(log);
        ASSERT_TRUE(text) << qv::path_text(log);
        std::size_t lines = 0;
        for (std::size_t start_of_line = 0; start_of_line < text->size();) {
            const std::size_t end = text->find('\n', start_of_line);
            ASSERT_NE(end, std::string::npos);
            const std::string line = text->substr(start_of_line, end - start_of_line);
            EXPECT_TRUE(line.starts_with("attach_ok=false err=")) << line;
            EXPECT_TRUE(line.ends_with(" has_con=false out=true err=true inp=true")) << line;
            start_of_line = end + 1;
            ++lines;
        }
        EXPECT_EQ(lines, 2u);
    }
}

}  // namespace
