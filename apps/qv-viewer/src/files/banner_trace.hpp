#pragma once
// The banner's trace lines: printed on standard output while QV_TRACE_BANNER
// is set (looked up once per process), stamped with a short clock.
#include <cstdint>
#include <string_view>

namespace qv::viewer {

// WM_APP + 2: the picture window shows the next queued banner.
inline constexpr std::uint32_t wm_show_banner = 0x8002;

bool banner_trace_enabled();
void print_banner_trace(std::string_view line);
// Prints the line while tracing is on.
void banner_trace(std::string_view line);

// Milliseconds of the system clock since the Unix epoch, modulo 100,000; 0
// for a clock before 1970. Only for trace lines.
std::uint64_t banner_clock_ms();

}  // namespace qv::viewer
