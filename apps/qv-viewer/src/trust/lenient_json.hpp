#pragma once
// What a damaged JSON text still says: the known-hosts store reads a file
// that does not parse for the fingerprints it holds, since a file that once
// held pins must never count as one that holds none.
#include <string_view>

#include "qv/core/json.hpp"

namespace qv::viewer {

// The value `text` holds as far as it reads, in one pass over it with the
// nesting bounded: a comma before a closing bracket, a missing comma or
// colon, a text cut short (every open value closed at its end) and stray
// characters between values are passed over. A bare word is its literal or
// number, else null. A key given twice keeps its value when both agree;
// two lists are joined (two `hosts` lists both hold pins); any other pair is
// null, since nothing says which one was meant. A text with invalid UTF-8 is
// dropped (the file's bytes may be no text at all), as is a member whose key
// is. Values nested deeper than the bound are null. Nothing at all: null.
json::Json read_json_leniently(std::string_view text);

}  // namespace qv::viewer
