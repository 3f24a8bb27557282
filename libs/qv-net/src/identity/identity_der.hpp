#pragma once
// A minimal DER writer: just the encodings the identity's certificate and
// private key are made of, so that their bytes are exactly what we intend.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "qv/core/bytes.hpp"

namespace qv::net::der {

using ByteView = std::span<const std::uint8_t>;

// Tag, definite length (shortest form) and contents.
Bytes tlv(std::uint8_t tag, ByteView contents);

Bytes concat(std::initializer_list<ByteView> parts);

Bytes sequence(std::initializer_list<ByteView> parts);
Bytes set(std::initializer_list<ByteView> parts);

// A non-negative INTEGER from big-endian magnitude bytes, in its shortest
// encoding (leading zero bytes dropped, one added back when the top bit is set).
Bytes unsigned_integer(ByteView magnitude);
Bytes small_integer(std::uint8_t value);

// `encoded` holds the OID's contents octets (the arcs already packed).
Bytes object_identifier(ByteView encoded);
Bytes octet_string(ByteView contents);
// A BIT STRING of whole bytes (no unused bits).
Bytes bit_string(ByteView contents);
Bytes utf8_string(std::string_view text);
// "YYMMDDHHMMSSZ" and "YYYYMMDDHHMMSSZ".
Bytes utc_time(std::string_view text);
Bytes generalized_time(std::string_view text);

// Context-specific tags [n]: constructed (EXPLICIT or constructed IMPLICIT)
// and primitive IMPLICIT.
Bytes context_constructed(std::uint8_t number, ByteView contents);
Bytes context_primitive(std::uint8_t number, ByteView contents);

}  // namespace qv::net::der
