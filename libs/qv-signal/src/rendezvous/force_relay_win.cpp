// The C runtime drops variables with an empty value; the process environment
// keeps them, and an empty QV_FORCE_RELAY counts as set.
#include <windows.h>

#include "qv/signal/rendezvous.hpp"

namespace qv::signal {

bool force_relay_requested() {
    wchar_t value[2];
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(L"QV_FORCE_RELAY", value, 2);
    return length != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

}  // namespace qv::signal
