/*
 * Checks that a certificate is judged by the SHA-256 digest of its bytes: the tests hash the text
 * "abc", whose digest is known, and hand it to verifiers built from different pin lists. One
 * matching pin is enough, in either letter case, and a refusal returns an error whose text carries
 * the received digest and the pins.
 */
#include <gtest/gtest.h>

#include "qv/signal/tls.hpp"

namespace qv::signal {
namespace {

// The span borrows the text's storage, so the text must outlive it; the literals used here do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// SHA-256("abc"), FIPS 180-2 example.
constexpr std::string_view abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(PinnedVerifier, DigestIsLowerCaseHexAndPinsMatchInEitherCase) {
    EXPECT_EQ(certificate_digest_hex(bytes_of("abc")), abc_digest);
    std::string upper(abc_digest);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The matching pin stands second, so the check has to look past the first one.
    EXPECT_TRUE((PinnedVerifier{{"00", upper}}.check_server_cert(bytes_of("abc"))));
    EXPECT_TRUE((PinnedVerifier{{std::string(abc_digest)}}.check_server_cert(bytes_of("abc"))));
}

TEST(PinnedVerifier, MismatchNamesBothDigests) {
    const PinnedVerifier verifier{{"aa", "BB"}};
    const auto refused = verifier.check_server_cert(bytes_of("abc"));
    ASSERT_FALSE(refused);
    // The pins appear in the order and letter case they were given in.
    EXPECT_EQ(refused.error().display(),
              "服务端证书指纹不符：收到 " + std::string(abc_digest) +
                  "，只接受 [aa, BB]。可能是中间人攻击，也可能是服务端换了证书而客户端没跟着升级。");
    // A pin that only starts like the digest is no match.
    EXPECT_FALSE((PinnedVerifier{{std::string(abc_digest.substr(0, 63))}}.check_server_cert(bytes_of("abc"))));
    EXPECT_FALSE((PinnedVerifier{{}}.check_server_cert(bytes_of("abc"))));
    EXPECT_EQ(signal_server_name(), "quillvane-signal");
}

}  // namespace
}  // namespace qv::signal
