/*
 * Splits this process's own wide command line and converts each argument to UTF-8.
 */
#include <windows.h>
#include <shellapi.h>

#include "process_args.hpp"
#include "qv/core/utf.hpp"

namespace qv::host {

Args process_arguments() {
    int count = 0;
    wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
    Args args;
    // A failed split gives an empty list, without even the program path.
    if (list == nullptr) return args;
    for (int i = 0; i < count; ++i) args.push_back(wide_to_utf8(list[i]));
    LocalFree(list);
    return args;
}

}  // namespace qv::host
