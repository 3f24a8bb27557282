#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <string_view>

#include "identity_der.hpp"
#include "identity_generate.hpp"
#include "identity_key.hpp"
#include "qv/net/identity.hpp"

namespace qv::net {

namespace {

// ecdsa-with-SHA256 (1.2.840.10045.4.3.2).
constexpr std::uint8_t oid_ecdsa_with_sha256[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
// commonName (2.5.4.3) and subjectAltName (2.5.29.17).
constexpr std::uint8_t oid_common_name[] = {0x55, 0x04, 0x03};
constexpr std::uint8_t oid_subject_alt_name[] = {0x55, 0x1d, 0x11};

constexpr std::string_view common_name = "Quillvane 2 host";
constexpr std::string_view alt_dns_name = "quillvane";
// The validity is written by hand rather than through a time_t: the Windows C
// runtime cannot express dates after the year 3000.
constexpr std::string_view not_before = "750101000000Z";   // 1975-01-01 00:00:00 UTC
constexpr std::string_view not_after = "40960101000000Z";  // 4096-01-01 00:00:00 UTC

struct PrivkeyDeleter {
    void operator()(gnutls_privkey_t key) const { gnutls_privkey_deinit(key); }
};
using PrivkeyHandle = std::unique_ptr<std::remove_pointer_t<gnutls_privkey_t>, PrivkeyDeleter>;

struct DatumFree {
    gnutls_datum_t datum{nullptr, 0};
    ~DatumFree() { gnutls_free(datum.data); }
    der::ByteView view() const { return {datum.data, datum.size}; }
};

Error gnutls_error(int code) { return Error(gnutls_strerror(code)); }

Bytes name_with_common_name() {
    const Bytes attribute = der::sequence({der::object_identifier(oid_common_name), der::utf8_string(common_name)});
    return der::sequence({der::set({attribute})});
}

Result<Identity> generate() {
    gnutls_privkey_t raw = nullptr;
    if (int rc = gnutls_privkey_init(&raw); rc < 0) return std::unexpected(gnutls_error(rc));
    PrivkeyHandle key(raw);
    if (int rc = gnutls_privkey_generate2(key.get(), GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1),
                                          0, nullptr, 0);
        rc < 0) {
        return std::unexpected(gnutls_error(rc));
    }
    DatumFree x, y, k;
    gnutls_ecc_curve_t curve{};
    if (int rc =
            gnutls_privkey_export_ecc_raw2(key.get(), &curve, &x.datum, &y.datum, &k.datum, GNUTLS_EXPORT_FLAG_NO_LZ);
        rc < 0) {
        return std::unexpected(gnutls_error(rc));
    }
    auto parts = ec_key_parts(k.view(), x.view(), y.view());
    if (!parts) return std::unexpected(parts.error());

    const Bytes tbs = certificate_to_be_signed(*parts);
    const gnutls_datum_t tbs_datum{const_cast<std::uint8_t*>(tbs.data()), static_cast<unsigned>(tbs.size())};
    DatumFree signature;
    if (int rc = gnutls_privkey_sign_data2(key.get(), GNUTLS_SIGN_ECDSA_SHA256, 0, &tbs_datum, &signature.datum);
        rc < 0) {
        return std::unexpected(gnutls_error(rc));
    }
    Bytes cert = der::sequence(
        {tbs, der::sequence({der::object_identifier(oid_ecdsa_with_sha256)}), der::bit_string(signature.view())});
    return Identity{std::move(cert), pkcs8_private_key(*parts)};
}

}  // namespace

Bytes certificate_to_be_signed(const EcKeyParts& parts) {
    const Bytes point = uncompressed_point(parts);
    const Bytes name = name_with_common_name();
    const Bytes serial = certificate_serial(point);
    const Bytes alt_names = der::sequence({der::context_primitive(
        2, der::ByteView(reinterpret_cast<const std::uint8_t*>(alt_dns_name.data()), alt_dns_name.size()))});
    const Bytes extensions =
        der::sequence({der::sequence({der::object_identifier(oid_subject_alt_name), der::octet_string(alt_names)})});
    return der::sequence({
        der::context_constructed(0, der::small_integer(2)),  // X.509 v3
        der::unsigned_integer(serial),
        der::sequence({der::object_identifier(oid_ecdsa_with_sha256)}),
        name,
        der::sequence({der::utc_time(not_before), der::generalized_time(not_after)}),
        name,
        der::sequence({ec_p256_algorithm_identifier(), der::bit_string(point)}),
        der::context_constructed(3, extensions),
    });
}

Result<Identity> generate_identity() {
    auto identity = generate();
    if (!identity) return std::unexpected(identity.error().context("生成自签证书失败"));
    return identity;
}

}  // namespace qv::net
