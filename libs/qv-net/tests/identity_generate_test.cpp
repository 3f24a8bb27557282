#include <gtest/gtest.h>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <string>

#include "identity/identity_generate.hpp"
#include "identity_der_reader.hpp"
#include "qv/net/identity.hpp"

namespace {

using qv::Bytes;
using qv::net::test::bytes_of;
using qv::net::test::children;
using qv::net::test::elements;
using qv::net::test::expect_der_non_negative_integer;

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

// The scalar and point of a stored 138-byte PKCS#8 key, at the offsets
// KeyIsThe138BytePkcs8OfTheCertificateKey checks.
qv::net::EcKeyParts key_parts_of(const Bytes& key) {
    const std::span<const std::uint8_t> bytes(key);
    if (key.size() != 138) ADD_FAILURE() << "key of " << key.size() << " bytes";
    return qv::net::ec_key_parts(bytes.subspan(36, 32), bytes.subspan(74, 32), bytes.subspan(106, 32)).value();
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
    expect_der_non_negative_integer(tbs[1].contents);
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
    // The generator signs what certificate_to_be_signed makes for its key.
    EXPECT_EQ(bytes_of(cert[0].whole), qv::net::certificate_to_be_signed(key_parts_of(identity().key)));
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

qv::net::EcKeyParts fixed_key(std::string_view scalar, std::string_view x, std::string_view y) {
    return qv::net::ec_key_parts(hex_bytes(scalar), hex_bytes(x), hex_bytes(y)).value();
}

// The contents of the serial INTEGER in a to-be-signed certificate.
Bytes serial_contents(const Bytes& tbs) {
    const auto top = elements(tbs);
    if (top.size() != 1) {
        ADD_FAILURE() << "not one element";
        return {};
    }
    const auto fields = children(top[0], 0x30);
    if (fields.size() < 2 || fields[1].tag != 0x02) {
        ADD_FAILURE() << "no serial INTEGER";
        return {};
    }
    return bytes_of(fields[1].contents);
}

// The serial is the first 20 bytes of SHA-256 over the public point with the
// top bit cleared: a digest that begins 0x80 leaves a leading zero byte, which
// DER drops and puts back only before a byte whose top bit is set. Fixed keys
// whose digests begin so, since a fresh key does only once in 256 runs.
TEST(CertificateSerial, KeepsALeadingZeroOnlyBeforeAHighByte) {
    struct Case {
        const char* name;
        qv::net::EcKeyParts key;
        std::string_view digest_start;
        std::string_view contents;
    };
    const Case cases[] = {
        {"digest 80 9c: the zero stays, 20 bytes",
         fixed_key("47eea40055787331378acaebb29aeb63ca5d3a5a5ead525f6278d6034d56f704",
                   "14cb09d16d5e451b25b1be6c94604677eeeef97bb4c38501af34d241fa59efa7",
                   "31a823f768a9fff8f7eec4d50f4565173f49ea7c516e632739ddcebdfde5ba9f"),
         "809c", "00 9c950a2c5d15a3f316cffd924c680af4796a6b"},
        {"digest 80 12: the zero is dropped, 19 bytes",
         fixed_key("1f9216140a65f5a08da17b67a65ec350086d97b48251a520226051503f68f944",
                   "2ad999b0793a6a8d58b1aaf0e5a21e3903e46f74b783853c63545d21d69bb1b4",
                   "9b04d4eeb55ac06f3e9eff1b3786ab91cf3d63ed988332607d6560a9e65a4aa2"),
         "8012", "12c1b3616a39047a3488bbf8ff47db86c8b73f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes digest = sha256(qv::net::uncompressed_point(c.key));
        ASSERT_EQ(Bytes(digest.begin(), digest.begin() + 2), hex_bytes(c.digest_start));
        const Bytes serial = serial_contents(qv::net::certificate_to_be_signed(c.key));
        EXPECT_EQ(serial, hex_bytes(c.contents));
        expect_der_non_negative_integer(serial);
    }
}

// An identity stored by an earlier build: the writer still makes exactly its
// to-be-signed bytes from its key, so a host that ever makes its certificate
// again keeps the fingerprint its viewers trust.
TEST(StoredIdentity, CertificateIsWhatTheWriterMakesForItsKey) {
    const qv::net::Identity stored{
        hex_bytes("308201523081f8a00302010202144b7c6c6a712b60d3269b8e04c7d10de1fed95ae2300a06082a8648ce3d040302301b"
                  "3119301706035504030c105175696c6c76616e65203220686f73743020170d3735303130313030303030305a180f3430"
                  "3936303130313030303030305a301b3119301706035504030c105175696c6c76616e65203220686f7374305930130607"
                  "2a8648ce3d020106082a8648ce3d03010703420004852ec8ecdb5e9eb8af18ebd1a5cd9b9edcc88d65cbb115e3a10fba"
                  "0eb4a4d2b1e787fb4e5f1b38d612806c0dfd5f89bad4775a7acb471ae6459c12029bcff623a318301630140603551d11"
                  "040d300b82097175696c6c76616e65300a06082a8648ce3d0403020349003046022100c8682abce0eb5f8025b8fa8a1f"
                  "6a4800a5cb4a52864404e6ad9e0032427359f3022100d6ac2311b078f5b10d6e964da99021084a77f2f0fb20f6551e1d"
                  "c95c3fa47029"),
        hex_bytes("308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420743f6b3b6e7a3a3df35a9572"
                  "71b21a77824a80232d9094e8be165813e97a06dda14403420004852ec8ecdb5e9eb8af18ebd1a5cd9b9edcc88d65cbb1"
                  "15e3a10fba0eb4a4d2b1e787fb4e5f1b38d612806c0dfd5f89bad4775a7acb471ae6459c12029bcff623")};
    EXPECT_EQ(qv::net::fingerprint_text(qv::net::identity_fingerprint(stored)),
              "ee7ff698b5318c21-6dfd97d0c0b7d0a3-f0e604df3a98afce-0e8c8368576ca6c7");
    const auto top = elements(stored.cert);
    ASSERT_EQ(top.size(), 1u);
    const auto cert = children(top[0], 0x30);
    ASSERT_EQ(cert.size(), 3u);
    EXPECT_EQ(bytes_of(cert[0].whole), qv::net::certificate_to_be_signed(key_parts_of(stored.key)));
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
