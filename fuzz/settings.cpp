// settings.ini, which users may edit by hand and save with a byte-order mark:
// what reads as text is UTF-8 without a NUL, and the pairs read write back to
// a file that reads as the same pairs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "qv/core/utf.hpp"
#include "qv/winui/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::winui;
    const auto text = settings_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!text) return 0;
    qv::fuzz::check(qv::is_valid_utf8(*text), "the text read is UTF-8");
    qv::fuzz::check(text->find('\0') == std::string::npos, "the text read holds no NUL");
    const auto map = parse_settings(*text);
    const auto written = settings_text(compose_settings(map));
    qv::fuzz::check(written && parse_settings(*written) == map, "the written file reads as the same pairs");
    for (const auto& [key, value] : map) (void)settings_value_is_true(value);
    return 0;
}
