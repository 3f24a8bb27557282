#pragma once
// Hex text as the credential file, the authentication messages and the
// identity file write it: lower case out, either case in, all or nothing.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qv/core/bytes.hpp"

namespace qv::auth {

// Two lower-case digits per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Nothing for an odd length or any character outside 0-9, a-f, A-F.
std::optional<Bytes> hex_decode(std::string_view text);

// hex_decode, then exactly 16 or 32 bytes.
std::optional<std::array<std::uint8_t, 16>> hex_to_16(std::string_view text);
std::optional<std::array<std::uint8_t, 32>> hex_to_32(std::string_view text);

}  // namespace qv::auth
