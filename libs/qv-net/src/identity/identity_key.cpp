#include "identity_key.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>

#include "identity_der.hpp"

namespace qv::net {

namespace {

constexpr std::uint8_t oid_ec_public_key[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr std::uint8_t oid_prime256v1[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

bool pad_to_32(std::span<const std::uint8_t> value, std::array<std::uint8_t, 32>& out) {
    if (value.size() > out.size()) return false;
    out.fill(0);
    std::copy(value.begin(), value.end(), out.end() - static_cast<std::ptrdiff_t>(value.size()));
    return true;
}

}  // namespace

Result<EcKeyParts> ec_key_parts(std::span<const std::uint8_t> scalar, std::span<const std::uint8_t> x,
                                std::span<const std::uint8_t> y) {
    EcKeyParts parts{};
    if (!pad_to_32(scalar, parts.scalar) || !pad_to_32(x, parts.x) || !pad_to_32(y, parts.y)) {
        return fail("P-256 key value longer than 32 bytes");
    }
    return parts;
}

Bytes ec_p256_algorithm_identifier() {
    return der::sequence({der::object_identifier(oid_ec_public_key), der::object_identifier(oid_prime256v1)});
}

Bytes uncompressed_point(const EcKeyParts& parts) {
    Bytes point;
    point.reserve(65);
    point.push_back(0x04);
    point.insert(point.end(), parts.x.begin(), parts.x.end());
    point.insert(point.end(), parts.y.begin(), parts.y.end());
    return point;
}

Bytes certificate_serial(std::span<const std::uint8_t> point) {
    std::array<std::uint8_t, 32> digest{};
    gnutls_hash_fast(GNUTLS_DIG_SHA256, point.data(), point.size(), digest.data());
    Bytes serial(digest.begin(), digest.begin() + 20);
    serial[0] &= 0x7f;
    return serial;
}

Bytes pkcs8_private_key(const EcKeyParts& parts) {
    const Bytes point = uncompressed_point(parts);
    const Bytes ec_private_key = der::sequence({
        der::small_integer(1),
        der::octet_string(parts.scalar),
        der::context_constructed(1, der::bit_string(point)),
    });
    return der::sequence({
        der::small_integer(0),
        ec_p256_algorithm_identifier(),
        der::octet_string(ec_private_key),
    });
}

bool is_plain_pkcs8(std::span<const std::uint8_t> der) {
    gnutls_x509_privkey_t key = nullptr;
    if (gnutls_x509_privkey_init(&key) < 0) return false;
    const gnutls_datum_t datum{const_cast<std::uint8_t*>(der.data()), static_cast<unsigned>(der.size())};
    const int rc = gnutls_x509_privkey_import_pkcs8(key, &datum, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
    gnutls_x509_privkey_deinit(key);
    return rc >= 0;
}

}  // namespace qv::net
