#include <gtest/gtest.h>

#include <set>

#include "qv/auth/crypto.hpp"
#include "qv/auth/hex.hpp"

namespace {

using qv::Bytes;

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes repeat(std::uint8_t value, std::size_t count) { return Bytes(count, value); }

TEST(Crypto, HmacSha256MatchesRfc4231) {
    struct Case {
        Bytes key;
        Bytes data;
        const char* mac;
    };
    Bytes counting_key;
    for (std::uint8_t i = 1; i <= 25; ++i) counting_key.push_back(i);
    const Case cases[] = {
        {repeat(0x0b, 20), text_bytes("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {text_bytes("Jefe"), text_bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeat(0xaa, 20), repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {counting_key, repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {repeat(0xaa, 131), text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {repeat(0xaa, 131),
         text_bytes("This is a test using a larger than block-size key and a larger than block-size data. The key "
                    "needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::auth::hex_encode(qv::auth::hmac_sha256(c.key, c.data)), c.mac);
}

TEST(Crypto, Pbkdf2HmacSha256MatchesKnownVectors) {
    struct Case {
        std::string password;
        std::string salt;
        std::uint32_t iterations;
        const char* key;
    };
    const Case cases[] = {
        // RFC 7914, section 11.
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e3"
         "0bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1"
         "d078478f62b397f33c8d"},
        // The RFC 6070 inputs with SHA-256.
        {"password", "salt", 1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        {"password", "salt", 2, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
        {"password", "salt", 4096, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "89b69d0516f829893c696226650a8687"},
    };
    for (const auto& c : cases) {
        Bytes key(std::string_view(c.key).size() / 2);
        qv::auth::pbkdf2_sha256(c.password, text_bytes(c.salt), c.iterations, key);
        EXPECT_EQ(qv::auth::hex_encode(key), c.key) << c.password << " / " << c.iterations;
    }
}

TEST(Crypto, ConstantTimeEqualityNeedsSameLengthAndBytes) {
    const Bytes a = {1, 2, 3, 4};
    EXPECT_TRUE(qv::auth::equal_constant_time(a, Bytes{1, 2, 3, 4}));
    EXPECT_FALSE(qv::auth::equal_constant_time(a, Bytes{1, 2, 3, 5}));
    EXPECT_FALSE(qv::auth::equal_constant_time(a, Bytes{0x81, 2, 3, 4}));
    EXPECT_FALSE(qv::auth::equal_constant_time(a, Bytes{1, 2, 3}));
    EXPECT_FALSE(qv::auth::equal_constant_time(a, Bytes{1, 2, 3, 4, 0}));
}

TEST(Crypto, UniformDrawsStayBelowTheBoundAndReachEveryValue) {
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const auto value = qv::auth::secure_uniform(7);
        ASSERT_LT(value, 7u);
        seen.insert(value);
    }
    EXPECT_EQ(seen.size(), 7u);
    EXPECT_EQ(qv::auth::secure_uniform(1), 0u);
    // A bound above half the range rejects most of its draws; it must still end.
    EXPECT_LT(qv::auth::secure_uniform(0x80000001u), 0x80000001u);
}

TEST(Crypto, RandomBytesDifferBetweenDraws) {
    std::array<std::uint8_t, 32> a{}, b{};
    qv::auth::secure_random(a);
    qv::auth::secure_random(b);
    EXPECT_NE(a, b);
}

}  // namespace
