#pragma once
// The connection code: ten characters from a 56-character alphabet without
// look-alikes, shared by a host and the viewers that look for it. Users may
// type it with dashes and spaces; case matters.
#include <cstddef>
#include <string>
#include <string_view>

#include "qv/core/error.hpp"

namespace qv::proto {

inline constexpr std::string_view code_alphabet = "23456789abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::size_t code_length = 10;

class CodeError {
public:
    enum class Kind { WrongLength, BadChar };

    // The number of characters left after removing separators.
    static CodeError wrong_length(std::size_t length) { return CodeError(Kind::WrongLength, length, 0); }
    // The first character that is not in the alphabet.
    static CodeError bad_char(char32_t character) { return CodeError(Kind::BadChar, 0, character); }

    Kind kind() const { return kind_; }
    std::size_t length() const { return length_; }
    char32_t character() const { return character_; }

    std::string display() const;
    Error to_error() const { return Error(display()); }

    bool operator==(const CodeError&) const = default;

private:
    CodeError(Kind kind, std::size_t length, char32_t character)
        : kind_(kind), length_(length), character_(character) {}

    Kind kind_;
    std::size_t length_;
    char32_t character_;
};

// A fresh code drawn uniformly from the alphabet with the system's secure generator.
std::string new_connection_code();

// Reads full-width forms (U+FF01-U+FF5E, as input methods type them) as their
// ASCII characters, drops dashes and Unicode white space, then checks length
// and alphabet. A character outside the alphabet is named as it was typed.
Result<std::string, CodeError> normalize_code(std::string_view input);

// Appends the display form ("abcd-efg-hjk") of a 10-byte code to `out`;
// any other text is appended unchanged.
void display_code(std::string_view code, std::string& out);
std::string code_to_string(std::string_view code);

// `character` as a quoted character literal: 'a', '\'', '\n', '\u{200b}'.
std::string quoted_char(char32_t character);

}  // namespace qv::proto
