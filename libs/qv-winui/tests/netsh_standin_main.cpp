// Stands in for a system command in the tests: appends the arguments it was
// given, as the standard parser reads its command line, to calls.txt beside
// itself (one argument per line, then "--end--"), and exits with the number
// in exit-code.txt beside itself, or 0.
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qv/core/utf.hpp"
#include "qv/core/win/unique_handle.hpp"

int main() {
    int count = 0;
    wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
    const qv::win::unique_local owned(list);
    if (list == nullptr || count < 1) return 90;
    std::wstring own_path(32768, L'\0');
    own_path.resize(GetModuleFileNameW(nullptr, own_path.data(), static_cast<DWORD>(own_path.size())));
    const std::filesystem::path folder = std::filesystem::path(own_path).parent_path();
    {
        std::ofstream calls(folder / "calls.txt", std::ios::binary | std::ios::app);
        for (int i = 1; i < count; ++i) calls << qv::wide_to_utf8(list[i]) << "\n";
        calls << "--end--\n";
    }
    int exit_code = 0;
    std::ifstream wanted(folder / "exit-code.txt");
    wanted >> exit_code;
    return exit_code;
}
