#include <gtest/gtest.h>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <string>

#include "identity_der_reader.hpp"
#include "qv/net/identity.hpp"

namespace {

using qv::Bytes;
using qv::net::test::bytes_of;
using qv::net::test::children;
using qv::net::test::elements;

gnutls_datum_t datum(const Bytes& bytes) {
    return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

Bytes take(gnutls_datum_t& d) {
    Bytes out(d.data, d.data + d.size);
    gnutls_free(d.data);
    d = {nullptr, 0};
    return out;
}

Bytes padded32(Bytes value) {
    while (value.size() > 32 && value.front() == 0) value.erase(value.begin());
    value.insert(value.begin(), 32 - value.size(), 0);
    return value;
}

Bytes strip_leading_zeros(Bytes value) {
    while (value.size() > 1 && value.front() == 0) value.erase(value.begin());
    return value;
}

Bytes sha256(const Bytes& data) {
    Bytes digest(32);
    gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), digest.data());
    return digest;
}

// Hex digits with optional spaces between bytes, for readable expectations.
Bytes hex_bytes(std::string_view hex) {
    std::string digits;
    for (char c : hex) {
        if (c != ' ') digits += c;
    }
    Bytes out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

struct Crt {
    gnutls_x509_crt_t crt = nullptr;
    explicit Crt(const Bytes& der) {
        EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
        const auto d = datum(der);
        EXPECT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);
    }
    ~Crt() { gnutls_x509_crt_deinit(crt); }
};

struct EcPoint {
    gnutls_ecc_curve_t curve{};
    Bytes x, y;
};

EcPoint certificate_point(gnutls_x509_crt_t crt) {
    EcPoint point;
    gnutls_datum_t x{}, y{};
    EXPECT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt, &point.curve, &x, &y), 0);
    point.x = padded32(take(x));
    point.y = padded32(take(y));
    return point;
}

class GeneratedIdentity : public ::testing::Test {
protected:
    static void SetUpTestSuite() { identity_ = new qv::net::Identity(qv::net::generate_identity().value()); }
    static void TearDownTestSuite() { delete identity_; }
    static const qv::net::Identity& identity() { return *identity_; }

private:
    static inline qv::net::Identity* identity_ = nullptr;
};

TEST_F(GeneratedIdentity, CertificateHasEveryPrescribedField) {
    Crt cert(identity().cert);
    EXPECT_EQ(gnutls_x509_crt_get_version(cert.crt), 3);
    EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(cert.crt), GNUTLS_SIGN_ECDSA_SHA256);
    unsigned bits = 0;
    EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(cert.crt, &bits), GNUTLS_PK_ECDSA);
    const EcPoint point = certificate_point(cert.crt);
    EXPECT_EQ(point.curve, GNUTLS_ECC_CURVE_SECP256R1);

    // Self-signed: issuer and subject are the same single common name.
    gnutls_datum_t subject{}, issuer{};
    ASSERT_EQ(gnutls_x509_crt_get_raw_dn(cert.crt, &subject), 0);
    ASSERT_EQ(gnutls_x509_crt_get_raw_issuer_dn(cert.crt, &issuer), 0);
    const Bytes subject_bytes = take(subject);
    EXPECT_EQ(subject_bytes, take(issuer));
    char cn[128];
    size_t cn_size = sizeof(cn);
    ASSERT_EQ(gnutls_x509_crt_get_dn_by_oid(cert.crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, cn, &cn_size), 0);
    EXPECT_GT(cn_size, 0u);
    cn_size = sizeof(cn);
    EXPECT_EQ(gnutls_x509_crt_get_dn_by_oid(cert.crt, GNUTLS_OID_X520_COMMON_NAME, 1, 0, cn, &cn_size),
              GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);

    // Serial: first 20 bytes of SHA-256 over the uncompressed point, top bit cleared.
    Bytes point_bytes{0x04};
    point_bytes.insert(point_bytes.end(), point.x.begin(), point.x.end());
    point_bytes.insert(point_bytes.end(), point.y.begin(), point.y.end());
    Bytes expected_serial = sha256(point_bytes);
    expected_serial.resize(20);
    expected_serial[0] &= 0x7f;
    std::array<unsigned char, 64> serial{};
    size_t serial_size = serial.size();
    ASSERT_EQ(gnutls_x509_crt_get_serial(cert.crt, serial.data(), &serial_size), 0);
    EXPECT_EQ(strip_leading_zeros(Bytes(serial.begin(), serial.begin() + static_cast<std::ptrdiff_t>(serial_size))),
              strip_leading_zeros(expected_serial));

    EXPECT_EQ(gnutls_x509_crt_get_activation_time(cert.crt), static_cast<time_t>(157766400));    // 1975-01-01
    EXPECT_EQ(gnutls_x509_crt_get_expiration_time(cert.crt), static_cast<time_t>(67090118400));  // 4096-01-01

    char san[64];
    size_t san_size = sizeof(san);
    unsigned critical = 0;
    ASSERT_EQ(gnutls_x509_crt_get_subject_alt_name(cert.crt, 0, san, &san_size, &critical), GNUTLS_SAN_DNSNAME);
    EXPECT_EQ(std::string(san, san_size), "quillvane");
    san_size = sizeof(san);
    EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(cert.crt, 1, san, &san_size, &critical),
              GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);
}

TEST_F(GeneratedIdentity, CertificateEncodingIsExact) {
    const auto top = elements(identity().cert);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].whole.size(), identity().cert.size());
    const auto cert = children(top[0], 0x30);
    ASSERT_EQ(cert.size(), 3u);
    const auto tbs = children(cert[0], 0x30);
    ASSERT_EQ(tbs.size(), 8u);
    EXPECT_EQ(bytes_of(tbs[0].whole), (Bytes{0xa0, 0x03, 0x02, 0x01, 0x02}));
    EXPECT_EQ(tbs[1].tag, 0x02);
    EXPECT_LE(tbs[1].contents.size(), 20u);
    EXPECT_LT(tbs[1].contents[0], 0x80);
    if (tbs[1].contents.size() > 1) {
        EXPECT_NE(tbs[1].contents[0], 0);
    }
    const Bytes ecdsa_sha256 = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
    EXPECT_EQ(bytes_of(tbs[2].whole), ecdsa_sha256);
    EXPECT_EQ(bytes_of(cert[1].whole), ecdsa_sha256);
    const auto validity = children(tbs[4], 0x30);
    ASSERT_EQ(validity.size(), 2u);
    EXPECT_EQ(validity[0].tag, 0x17);
    EXPECT_EQ(std::string(validity[0].contents.begin(), validity[0].contents.end()), "750101000000Z");
    EXPECT_EQ(validity[1].tag, 0x18);
    EXPECT_EQ(std::string(validity[1].contents.begin(), validity[1].contents.end()), "40960101000000Z");
    EXPECT_EQ(bytes_of(tbs[3].whole), bytes_of(tbs[5].whole));
    const auto spki = children(tbs[6], 0x30);
    ASSERT_EQ(spki.size(), 2u);
    EXPECT_EQ(bytes_of(spki[0].whole), hex_bytes("301306072a8648ce3d020106082a8648ce3d030107"));
    EXPECT_EQ(spki[1].tag, 0x03);
    ASSERT_EQ(spki[1].contents.size(), 66u);
    EXPECT_EQ(spki[1].contents[0], 0x00);
    EXPECT_EQ(spki[1].contents[1], 0x04);
    EXPECT_EQ(strip_leading_zeros(bytes_of(tbs[1].contents)), strip_leading_zeros([&] {
                  Bytes s = sha256(bytes_of(spki[1].contents.subspan(1)));
                  s.resize(20);
                  s[0] &= 0x7f;
                  return s;
              }()));
    // Extensions: exactly one, the subject alternative name with DNS "quillvane".
    EXPECT_EQ(tbs[7].tag, 0xa3);
    EXPECT_EQ(bytes_of(tbs[7].contents), hex_bytes("3016 3014"
                                                   "0603551d11"
                                                   "040d 300b"
                                                   "8209 7175696c6c76616e65"));
    // Self-signature over the to-be-signed bytes with the certificate's own key.
    EXPECT_EQ(cert[2].tag, 0x03);
    ASSERT_FALSE(cert[2].contents.empty());
    EXPECT_EQ(cert[2].contents[0], 0x00);
    Crt parsed(identity().cert);
    const Bytes tbs_bytes = bytes_of(cert[0].whole);
    const Bytes signature = bytes_of(cert[2].contents.subspan(1));
    const auto tbs_datum = datum(tbs_bytes);
    const auto sig_datum = datum(signature);
    EXPECT_EQ(gnutls_x509_crt_verify_data2(parsed.crt, GNUTLS_SIGN_ECDSA_SHA256, 0, &tbs_datum, &sig_datum), 0);
    Bytes tampered = tbs_bytes;
    tampered.back() ^= 1;
    const auto tampered_datum = datum(tampered);
    EXPECT_LT(gnutls_x509_crt_verify_data2(parsed.crt, GNUTLS_SIGN_ECDSA_SHA256, 0, &tampered_datum, &sig_datum), 0);
}

TEST_F(GeneratedIdentity, KeyIsThe138BytePkcs8OfTheCertificateKey) {
    const Bytes& key = identity().key;
    ASSERT_EQ(key.size(), 138u);
    const Bytes head = hex_bytes(
        "308187"                                      // PrivateKeyInfo
        "020100"                                      // version 0
        "301306072a8648ce3d020106082a8648ce3d030107"  // id-ecPublicKey, prime256v1
        "046d"                                        // privateKey OCTET STRING
        "306b"                                        // ECPrivateKey
        "020101"                                      // version 1
        "0420");                                      // 32-byte scalar
    const Bytes middle = hex_bytes(
        "a144034200"
        "04");  // [1] publicKey BIT STRING, uncompressed point
    EXPECT_EQ(Bytes(key.begin(), key.begin() + 36), head);
    EXPECT_EQ(Bytes(key.begin() + 68, key.begin() + 74), middle);

    // The point in the key is the certificate's public key.
    Crt cert(identity().cert);
    const EcPoint point = certificate_point(cert.crt);
    EXPECT_EQ(Bytes(key.begin() + 74, key.begin() + 106), point.x);
    EXPECT_EQ(Bytes(key.begin() + 106, key.end()), point.y);

    // The TLS library reads the key, and its scalar is the one stored.
    gnutls_x509_privkey_t parsed = nullptr;
    ASSERT_EQ(gnutls_x509_privkey_init(&parsed), 0);
    const auto key_datum = datum(key);
    ASSERT_EQ(gnutls_x509_privkey_import_pkcs8(parsed, &key_datum, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN), 0);
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{}, k{};
    ASSERT_EQ(gnutls_x509_privkey_export_ecc_raw(parsed, &curve, &x, &y, &k), 0);
    EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
    EXPECT_EQ(padded32(take(k)), Bytes(key.begin() + 36, key.begin() + 68));
    EXPECT_EQ(padded32(take(x)), point.x);
    take(y);

    // A signature made with the stored key verifies with the certificate.
    gnutls_privkey_t signer = nullptr;
    ASSERT_EQ(gnutls_privkey_init(&signer), 0);
    ASSERT_EQ(gnutls_privkey_import_x509(signer, parsed, GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE), 0);
    const Bytes message = {'h', 'e', 'l', 'l', 'o'};
    const auto message_datum = datum(message);
    gnutls_datum_t signature{};
    ASSERT_EQ(gnutls_privkey_sign_data2(signer, GNUTLS_SIGN_ECDSA_SHA256, 0, &message_datum, &signature), 0);
    EXPECT_EQ(gnutls_x509_crt_verify_data2(cert.crt, GNUTLS_SIGN_ECDSA_SHA256, 0, &message_datum, &signature), 0);
    gnutls_free(signature.data);
    gnutls_privkey_deinit(signer);
}

TEST(Identity, EveryGenerationMakesANewKey) {
    const auto a = qv::net::generate_identity().value();
    const auto b = qv::net::generate_identity().value();
    EXPECT_NE(a.key, b.key);
    EXPECT_NE(qv::net::identity_fingerprint(a), qv::net::identity_fingerprint(b));
}

TEST(Identity, FingerprintIsTheSha256OfTheStoredCertificateBytes) {
    const qv::net::Identity identity{{'a', 'b', 'c'}, {1}};
    EXPECT_EQ(qv::net::fingerprint_text(qv::net::identity_fingerprint(identity)),
              "ba7816bf8f01cfea-414140de5dae2223-b00361a396177a9c-b410ff61f20015ad");
}

TEST(Identity, FingerprintTextGroups) {
    qv::net::Fingerprint zero{};
    EXPECT_EQ(qv::net::fingerprint_text(zero), "0000000000000000-0000000000000000-0000000000000000-0000000000000000");
    qv::net::Fingerprint counting{};
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
    const std::string text = qv::net::fingerprint_text(counting);
    EXPECT_EQ(text.size(), 67u);
    EXPECT_EQ(text, "0001020304050607-08090a0b0c0d0e0f-1011121314151617-18191a1b1c1d1e1f");
    qv::net::Fingerprint high{};
    high.fill(0xAB);
    EXPECT_EQ(qv::net::fingerprint_text(high), "abababababababab-abababababababab-abababababababab-abababababababab");
}

}  // namespace
