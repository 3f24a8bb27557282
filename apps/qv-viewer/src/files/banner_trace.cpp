/*
 * Prints the banner's trace lines behind a switch and supplies their short time stamp. The switch
 * and the output are each fetched once, on first use, so later changes to the environment have no
 * effect.
 */
#include "files/banner_trace.hpp"

#include <chrono>

#include "core/output.hpp"
#include "qv/core/command_line.hpp"
#include "qv/core/files.hpp"

namespace qv::viewer {

bool banner_trace_enabled() {
    static const bool enabled = cli::env_switch("QV_TRACE_BANNER");
    return enabled;
}

void print_banner_trace(std::string_view line) {
    static const ViewerOutput out = console_output();
    out.print(line);
}

void banner_trace(std::string_view line) {
    if (banner_trace_enabled()) print_banner_trace(line);
}

std::uint64_t banner_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    if (ms < 0) return 0;
    // 1,234,567 ms becomes 34,567; the stamp wraps every 100 seconds, so differences hold only
    // within that span.
    return static_cast<std::uint64_t>(ms) % 100'000;
}

}  // namespace qv::viewer
