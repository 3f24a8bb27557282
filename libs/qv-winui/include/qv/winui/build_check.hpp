#pragma once
// Both programs refuse Windows builds older than Windows 10 version 1803.
#include <cstdint>
#include <string>

namespace qv::winui {

inline constexpr std::uint32_t minimum_os_build = 17134;

struct BuildWarning {
    std::string caption;
    std::string text;
};

// The warning box for a refused build; 0 stands for a build that cannot be read.
BuildWarning build_check_warning(std::uint32_t build);

// Windows only. The build number from RtlGetVersion, 0 when it cannot be read.
std::uint32_t os_build_number();

// Windows only. True on minimum_os_build or later; otherwise shows the
// warning box, waits until it is closed and answers false.
bool check_os_supported();
// The same for a given build number.
bool check_os_supported(std::uint32_t build);

}  // namespace qv::winui
