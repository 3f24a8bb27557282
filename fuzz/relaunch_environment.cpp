// The console's variables as the elevated copy reads them from its command
// line: a handover accepted names only the host's own variables, holds UTF-8
// values without a NUL, and written again reads as the same variables.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "qv/core/utf.hpp"
#include "system/relaunch_environment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::host;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto environment = decode_handed_environment(input);
    if (!environment) {
        (void)environment.error().display();
        return 0;
    }
    for (const auto& [name, value] : *environment) {
        qv::fuzz::check(std::find(handed_variables.begin(), handed_variables.end(), name) != handed_variables.end(),
                        "only the host's own variables");
        qv::fuzz::check(qv::is_valid_utf8(value), "values are UTF-8");
        qv::fuzz::check(value.find('\0') == std::string_view::npos, "values hold no NUL");
    }
    qv::fuzz::check(decode_handed_environment(encode_handed_environment(*environment)) == *environment,
                    "written again, it reads as the same variables");
    return 0;
}
