// settings.ini, which users may edit by hand: the pairs read write back to a
// file that reads as the same pairs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "qv/winui/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::winui;
    const auto map = parse_settings(std::string_view(reinterpret_cast<const char*>(data), size));
    qv::fuzz::check(parse_settings(compose_settings(map)) == map, "the written file reads as the same pairs");
    for (const auto& [key, value] : map) (void)settings_value_is_true(value);
    return 0;
}
