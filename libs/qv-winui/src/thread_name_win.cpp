#include "qv/winui/thread_name.hpp"

#include <windows.h>

namespace qv::winui {

// SetThreadDescription is not in every SDK's headers; look it up.
void name_this_thread(const wchar_t* name) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
        if (auto set = reinterpret_cast<SetDescription>(
                reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription")))) {
            set(GetCurrentThread(), name);
        }
    }
}

}  // namespace qv::winui
