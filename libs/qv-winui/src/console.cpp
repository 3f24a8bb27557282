#include "qv/winui/console.hpp"

#include <fmt/format.h>

namespace qv::winui {

std::string console_diagnostic_line(const ConsoleAttachReport& report) {
    return fmt::format("attach_ok={} err={} has_con={} out={} err={} inp={}", report.attach_ok, report.attach_error,
                       report.has_console, report.out, report.err, report.inp);
}

}  // namespace qv::winui
