// The connection code as typed or pasted, and as read from the signalling and
// LAN messages: a code accepted is ten alphabet characters, and its display
// form reads back as the same code.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "qv/proto/code.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::proto;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto code = normalize_code(input);
    if (!code) {
        // Error texts quote the offending character, whatever it is.
        (void)code.error().display();
        return 0;
    }
    qv::fuzz::check(code->size() == code_length, "a code has ten characters");
    for (char c : *code) qv::fuzz::check(code_alphabet.find(c) != std::string_view::npos, "a code uses the alphabet");
    const auto again = normalize_code(code_to_string(*code));
    qv::fuzz::check(again.has_value() && *again == *code, "the display form reads as the same code");
    return 0;
}
