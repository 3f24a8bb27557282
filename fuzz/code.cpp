// The connection code as typed or pasted, and as read from the signalling and
// LAN messages: a code accepted is ten alphabet characters, and its display
// form, also typed in an input method's full-width forms, reads back as the
// same code.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "qv/proto/code.hpp"

namespace {

// Each ASCII character as an input method types it at full width, in UTF-8.
std::string full_width(std::string_view ascii) {
    std::string text;
    for (char c : ascii) {
        const char32_t wide = static_cast<char32_t>(c) + 0xFEE0;  // U+FF01 to U+FF5E: three UTF-8 bytes
        text += static_cast<char>(0xE0 | (wide >> 12));
        text += static_cast<char>(0x80 | ((wide >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (wide & 0x3F));
    }
    return text;
}

}  // namespace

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
    const auto typed_wide = normalize_code(full_width(code_to_string(*code)));
    qv::fuzz::check(typed_wide.has_value() && *typed_wide == *code, "the full-width display form reads as the same code");
    return 0;
}
