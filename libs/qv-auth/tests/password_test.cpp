#include <gtest/gtest.h>

#include "qv/auth/cred.hpp"
#include "qv/auth/crypto.hpp"

namespace {

using qv::auth::check_password_policy;
using qv::auth::CredError;

// The message of the first rule the password breaks, or "" when accepted.
std::string policy_message(std::string_view password) {
    auto checked = check_password_policy(password);
    if (checked) return "";
    EXPECT_EQ(checked.error().kind, CredError::Kind::Invalid);
    return display_cred_error(checked.error());
}

constexpr const char* too_common_text = "这个密码太常见了，换一个";
constexpr const char* alphabet_text = "只能用小写字母和数字";
constexpr const char* same_char_text = "不能是同一个字符重复";
constexpr const char* run_text = "不能是连续字母或连续数字";
constexpr const char* pattern_text = "不能是重复的模式";
constexpr const char* variety_text = "至少要有 3 个不同的字符";

TEST(PasswordPolicy, FirstBrokenRuleDecidesTheMessage) {
    struct Case {
        const char* password;
        const char* message;
    };
    const Case cases[] = {
        {"", "访问密码必须是 6 位（现在是 0 位）"},
        {"a1b2c", "访问密码必须是 6 位（现在是 5 位）"},
        {"a1b2c3d", "访问密码必须是 6 位（现在是 7 位）"},
        {"ABCDEFG", "访问密码必须是 6 位（现在是 7 位）"},
        // Six characters with a non-ASCII letter pass the length rule and fail the alphabet.
        {"a1b2cé", alphabet_text},
        {"密码密码密码", alphabet_text},
        {"a1B2c3", alphabet_text},
        {"a1 2c3", alphabet_text},
        // Listed passwords that would also fail later rules get the list's message.
        {"aaaaaa", too_common_text},
        {"123456", too_common_text},
        {"abcabc", too_common_text},
        {"ababab", too_common_text},
        {"zzzzzz", same_char_text},
        {"999999", same_char_text},
        {"987654", run_text},
        {"zyxwvu", run_text},
        {"bcdefg", run_text},
        {"234567", run_text},
        // Only the whole password counts as a run, and 9 and a are not neighbours.
        {"123457", ""},
        {"6789ab", ""},
        {"x12345", ""},
        {"k3k3k3", pattern_text},
        {"k3mk3m", pattern_text},
        {"xyxyxy", pattern_text},
        {"aababb", variety_text},
        {"k3k3kk", variety_text},
        {"a1b2c3", ""},
        {"abcabd", ""},
        {"q7zq7y", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(policy_message(c.password), c.message) << c.password;
}

TEST(PasswordPolicy, EveryCommonPasswordIsRefusedAsCommon) {
    const char* common[] = {"123456", "654321", "111111", "000000", "888888", "666666", "123123", "121212",
                            "112233", "abcabc", "ababab", "abcdef", "fedcba", "aaaaaa", "qwerty", "asdfgh",
                            "zxcvbn", "qazwsx", "1qaz2w", "520520", "131452", "woaini", "admin1", "passwd",
                            "letme1", "test12", "guest1", "hello1", "666888", "888999"};
    for (const char* password : common) EXPECT_EQ(policy_message(password), too_common_text) << password;
}

TEST(PasswordGenerator, ProducesOnlyAcceptedPasswordsFromTheAlphabet) {
    for (int i = 0; i < 500; ++i) {
        const std::string password = qv::auth::random_password();
        ASSERT_EQ(password.size(), 6u);
        for (char c : password) ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << password;
        ASSERT_TRUE(check_password_policy(password)) << password;
    }
}

TEST(Derivation, RefusesWhatThePolicyRefusesUnchanged) {
    auto derived = qv::auth::derive_credential("123456");
    ASSERT_FALSE(derived);
    EXPECT_EQ(derived.error(), CredError::invalid(too_common_text));
}

TEST(Derivation, StoresTheVerifierOfAFreshSaltAt210000Iterations) {
    auto first = qv::auth::derive_credential("k7m2q9");
    auto second = qv::auth::derive_credential("k7m2q9");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->iters, 210000u);
    EXPECT_NE(first->salt, second->salt);
    std::array<std::uint8_t, 32> expected{};
    qv::auth::pbkdf2_sha256("k7m2q9", first->salt, 210000, expected);
    EXPECT_EQ(first->verifier, expected);
}

}  // namespace
