#include "qv/net/identity.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <fmt/format.h>

#include <span>

namespace qv::net {

Fingerprint identity_fingerprint(const Identity& identity) {
    Fingerprint digest{};
    gnutls_hash_fast(GNUTLS_DIG_SHA256, identity.cert.data(), identity.cert.size(), digest.data());
    return digest;
}

std::string fingerprint_text(const Fingerprint& fingerprint) {
    // Each group is the hex of eight bytes in order, i.e. a big-endian word.
    const std::span<const std::uint8_t> bytes(fingerprint);
    return fmt::format("{:016x}-{:016x}-{:016x}-{:016x}", get_u64_be(bytes.subspan(0, 8)),
                       get_u64_be(bytes.subspan(8, 8)), get_u64_be(bytes.subspan(16, 8)),
                       get_u64_be(bytes.subspan(24, 8)));
}

}  // namespace qv::net
