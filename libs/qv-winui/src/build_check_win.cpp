#include <windows.h>

#include "qv/winui/build_check.hpp"
#include "qv/winui/warn_box.hpp"

namespace qv::winui {

std::uint32_t os_build_number() {
    // GetVersionEx lies to programs without a compatibility manifest;
    // RtlGetVersion tells the real build.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return 0;
    using RtlGetVersionFn = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);
    const auto rtl_get_version =
        reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (rtl_get_version == nullptr) return 0;
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (rtl_get_version(&info) != 0) return 0;
    return info.dwBuildNumber;
}

bool check_os_supported(std::uint32_t build) {
    if (build >= minimum_os_build) return true;
    const BuildWarning warning = build_check_warning(build);
    warn_box(warning.caption, warning.text);
    return false;
}

bool check_os_supported() { return check_os_supported(os_build_number()); }

}  // namespace qv::winui
