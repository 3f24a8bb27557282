// A program that leaves a process of its own behind holding its output, as a
// program that starts helpers with inherited handles does. "parent" prints a
// line, starts itself as "child" (which inherits the standard handles and
// sleeps for a minute and a half), prints the child's process id and ends.
// "burst" prints 1,000 numbered lines and ends at once. "fail <n>" says so
// and ends with status n (an exception's code too, as a crash leaves it,
// without Wine's words for a real one). "sleep <ms>" ends with 0 after that
// long.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc > 1 && std::wstring(argv[1]) == L"child") {
        Sleep(90000);
        return 0;
    }
    if (argc > 1 && std::wstring(argv[1]) == L"burst") {
        for (int line = 0; line < 1000; ++line) std::printf("line %04d of a burst\n", line);
        std::fflush(stdout);
        return 0;
    }
    if (argc > 2 && std::wstring(argv[1]) == L"fail") {
        const auto status = static_cast<UINT>(std::wcstoul(argv[2], nullptr, 10));
        std::printf("failing with %u\n", status);
        std::fflush(stdout);
        ExitProcess(status);
    }
    if (argc > 2 && std::wstring(argv[1]) == L"sleep") {
        Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
        return 0;
    }
    std::printf("parent wrote this\n");
    std::fflush(stdout);
    std::wstring command_line = L"\"" + std::wstring(argv[0]) + L"\" child";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
        std::printf("CreateProcessW failed with error %lu\n", GetLastError());
        return 1;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    std::printf("child %lu\n", info.dwProcessId);
    std::fflush(stdout);
    return 0;
}
