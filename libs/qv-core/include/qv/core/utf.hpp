#pragma once
// UTF-8 is the text of the whole program; UTF-16 appears only at Win32 calls.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Invalid input (lone surrogates, bad sequences) becomes U+FFFD, as Windows does.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

// Windows wide strings: wchar_t is 16-bit there and these are plain casts.
std::wstring utf8_to_wide(std::string_view text);
std::string wide_to_utf8(std::wstring_view text);

// Strict check: true when `text` is well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view text);

// Number of Unicode scalar values: every byte that is not a continuation byte.
std::size_t utf8_char_count(std::string_view text);

// True for the characters Unicode marks White_Space (tabs, line ends, the
// no-break and ideographic spaces, ...).
bool is_white_space(char32_t c);

// `text` without white space at either end, in the Unicode sense, so that
// hand-edited files and typed words lose "\r", tabs and U+3000 too.
std::string_view trim_white_space(std::string_view text);

// The words of `text` between runs of white space (same Unicode sense), in
// order, as views into `text`; empty words are never returned.
std::vector<std::string_view> split_white_space(std::string_view text);

// The scalar value that starts at text[i] (i < text.size()), moving i past
// it; bytes that are not UTF-8 give U+FFFD, and i moves past the bytes the
// broken sequence spans.
char32_t decode_utf8(std::string_view text, std::size_t& i);

// The invisible characters that reorder the text around them or end a line:
// the bidirectional marks, embeddings, overrides and isolates, U+2028 and
// U+2029.
bool steers_the_line(char32_t c);

// Text that came from outside (a peer, a server) made fit for a console line,
// a log line, a box or a toast, so that it can neither move the cursor, clear
// the screen, set a window title, fake another line nor turn the rest of the
// line around: C0 controls and DEL become "\xNN", bytes that are not UTF-8
// "\xNN" each, C1 controls (CSI U+009B among them) and the invisible
// characters that reorder or break a line (the bidirectional marks,
// embeddings, overrides and isolates, U+2028 and U+2029) "\u{NNNN}".
// Everything else, CJK included, stays as it is. A text of more than
// `max_chars` characters keeps its first `max_chars` and ends in
// `cut_mark`.
inline constexpr std::string_view cut_mark = "…（已截断）";
std::string printable_text(std::string_view text, std::size_t max_chars = 400);

}  // namespace qv
