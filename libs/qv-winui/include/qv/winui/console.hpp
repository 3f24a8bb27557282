#pragma once
// Attaching a GUI program to the console of whoever started it, so that its
// printed lines and error reports reach that console when there is one and
// are quietly discarded when there is none.
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::winui {

enum class StdStream { Input, Output, Error };

// Set to any value, each attachment appends its diagnostic line to
// qv-console.log in the temporary folder and beside the program.
inline constexpr const char* console_debug_variable = "QV_CONSOLE_DEBUG";

struct ConsoleAttachReport {
    bool attach_ok = false;
    std::uint32_t attach_error = 0;  // GetLastError after a failed AttachConsole, else 0
    bool has_console = false;
    bool out = false;
    bool err = false;
    bool inp = false;
};

// "attach_ok=true err=0 has_con=true out=true err=true inp=true"
std::string console_diagnostic_line(const ConsoleAttachReport& report);

// Windows only. Attaches to the parent's console (or keeps the console the
// process already has), points the three standard handles and the C and C++
// runtime streams at it (a handle redirected to a file or pipe is kept; the
// null device stands in without a console) and switches it to UTF-8. True
// when a console is usable; once true, later calls answer true at once.
bool attach_parent_console();

// Windows only. True when the standard handle was redirected to a file or a
// pipe by whoever started the program (a script, a scheduled task): what is
// written there is read, although there may be no console.
bool std_handle_redirected(StdStream which);

// Windows only. Leaves a handle redirected to a file or pipe in place;
// otherwise installs `device` ("CONOUT$", "CONIN$") when a console is usable
// and it really is one, else the null device, and rebinds the runtime's
// stream to it. True when the standard handle now refers to something usable.
bool rebind_std_handle(StdStream which, std::wstring_view device, bool console_usable, bool output);

}  // namespace qv::winui
