#pragma once
// Text files a person may have saved in an editor: Notepad writes a UTF-8
// byte-order mark or UTF-16 with one ("Unicode"), and the programs read what
// the mark names rather than refusing the file.
#include <string>
#include <string_view>

#include "qv/core/error.hpp"

namespace qv {

// What a byte-order mark at the start of `bytes` says the text is in.
enum class TextEncoding { unmarked, utf8, utf16_little_endian, utf16_big_endian, utf32 };
TextEncoding marked_encoding(std::string_view bytes);

// The encoding's name as the programs' messages say it ("UTF-16" ...).
std::string_view encoding_name(TextEncoding encoding);

// The text as UTF-8, read in what its mark names (a UTF-8 mark is dropped);
// unmarked bytes must be UTF-8 already. The error says what the bytes are and
// what is wrong with them in words, never the bytes themselves. Text holding
// U+0000 is refused: no editor writes one, so the bytes are no text at all.
Result<std::string> text_by_mark(std::string_view bytes);

}  // namespace qv
