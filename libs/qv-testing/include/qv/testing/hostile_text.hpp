#pragma once
// Texts a hostile peer or server sends where the programs show what it says
// (file names, receipt texts, refusal and close reasons), and the checks that
// a printed line or a saved name carries none of their tricks.
#include <string>
#include <string_view>
#include <vector>

namespace qv::testing {

struct HostileText {
    std::string_view trick;
    std::string text;
};

// Each trick once, with printable text (CJK too) around it.
const std::vector<HostileText>& hostile_texts();

// True when `text` holds a C0 control, DEL or a C1 control (U+0080 to U+009F).
bool has_control_character(std::string_view text);

// True when `text` could steer a console or a box: a control character as
// above, a byte that is not UTF-8, a bidirectional mark, embedding, override
// or isolate, or a line or paragraph separator.
bool steers_a_console(std::string_view text);

// The same for a toast or a box, whose own text may break lines: true when
// any of its lines (between line feeds) steers.
bool box_text_steers(std::string_view text);

}  // namespace qv::testing
