#include "identity_der.hpp"

namespace qv::net::der {

namespace {

ByteView text_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

}  // namespace

Bytes tlv(std::uint8_t tag, ByteView contents) {
    Bytes out;
    out.reserve(contents.size() + 6);
    out.push_back(tag);
    const std::size_t length = contents.size();
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        std::uint8_t octets = 0;
        for (std::size_t rest = length; rest != 0; rest >>= 8) ++octets;
        out.push_back(static_cast<std::uint8_t>(0x80 | octets));
        for (int i = octets - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes sequence(std::initializer_list<ByteView> parts) { return tlv(0x30, concat(parts)); }

Bytes set(std::initializer_list<ByteView> parts) { return tlv(0x31, concat(parts)); }

Bytes unsigned_integer(ByteView magnitude) {
    std::size_t first = 0;
    while (first + 1 < magnitude.size() && magnitude[first] == 0) ++first;
    Bytes contents;
    if (magnitude.empty()) {
        contents.push_back(0);
    } else {
        if (magnitude[first] & 0x80) contents.push_back(0);
        contents.insert(contents.end(), magnitude.begin() + static_cast<std::ptrdiff_t>(first), magnitude.end());
    }
    return tlv(0x02, contents);
}

Bytes small_integer(std::uint8_t value) {
    const std::uint8_t magnitude[] = {value};
    return unsigned_integer(magnitude);
}

Bytes object_identifier(ByteView encoded) { return tlv(0x06, encoded); }

Bytes octet_string(ByteView contents) { return tlv(0x04, contents); }

Bytes bit_string(ByteView contents) {
    Bytes padded;
    padded.reserve(contents.size() + 1);
    padded.push_back(0);  // no unused bits in the last byte
    padded.insert(padded.end(), contents.begin(), contents.end());
    return tlv(0x03, padded);
}

Bytes utf8_string(std::string_view text) { return tlv(0x0c, text_bytes(text)); }

Bytes utc_time(std::string_view text) { return tlv(0x17, text_bytes(text)); }

Bytes generalized_time(std::string_view text) { return tlv(0x18, text_bytes(text)); }

Bytes context_constructed(std::uint8_t number, ByteView contents) {
    return tlv(static_cast<std::uint8_t>(0xa0 | number), contents);
}

Bytes context_primitive(std::uint8_t number, ByteView contents) {
    return tlv(static_cast<std::uint8_t>(0x80 | number), contents);
}

}  // namespace qv::net::der
