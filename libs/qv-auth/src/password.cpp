#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "qv/auth/cred.hpp"
#include "qv/auth/crypto.hpp"
#include "qv/core/utf.hpp"

namespace qv::auth {

namespace {

constexpr std::size_t password_length = 6;
constexpr std::string_view password_alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

// Guessed first by anyone trying passwords; several would also fail a later
// rule, but this list is checked first and so decides their message.
constexpr std::array<std::string_view, 30> common_passwords = {
    "123456", "654321", "111111", "000000", "888888", "666666", "123123", "121212", "112233", "abcabc",
    "ababab", "abcdef", "fedcba", "aaaaaa", "qwerty", "asdfgh", "zxcvbn", "qazwsx", "1qaz2w", "520520",
    "131452", "woaini", "admin1", "passwd", "letme1", "test12", "guest1", "hello1", "666888", "888999",
};

bool is_allowed_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_run(std::string_view password, int step) {
    for (std::size_t i = 1; i < password.size(); ++i) {
        if (static_cast<unsigned char>(password[i]) - static_cast<unsigned char>(password[i - 1]) != step) return false;
    }
    return true;
}

bool repeats_prefix(std::string_view password, std::size_t period) {
    for (std::size_t i = period; i < password.size(); ++i) {
        if (password[i] != password[i % period]) return false;
    }
    return true;
}

}  // namespace

Result<void, CredError> check_password_policy(std::string_view password) {
    const std::size_t count = utf8_char_count(password);
    if (count != password_length) {
        return std::unexpected(
            CredError::invalid(fmt::format("访问密码必须是 {} 位（现在是 {} 位）", password_length, count)));
    }
    if (!std::ranges::all_of(password, is_allowed_char)) {
        return std::unexpected(CredError::invalid("只能用小写字母和数字"));
    }
    // From here on the password is exactly six ASCII bytes.
    if (std::ranges::find(common_passwords, password) != common_passwords.end()) {
        return std::unexpected(CredError::invalid("这个密码太常见了，换一个"));
    }
    if (std::ranges::all_of(password, [&](char c) { return c == password[0]; })) {
        return std::unexpected(CredError::invalid("不能是同一个字符重复"));
    }
    if (is_run(password, 1) || is_run(password, -1)) {
        return std::unexpected(CredError::invalid("不能是连续字母或连续数字"));
    }
    if (repeats_prefix(password, 2) || repeats_prefix(password, 3)) {
        return std::unexpected(CredError::invalid("不能是重复的模式"));
    }
    if (std::set<char>(password.begin(), password.end()).size() < 3) {
        return std::unexpected(CredError::invalid("至少要有 3 个不同的字符"));
    }
    return {};
}

Result<std::string, CredError> usable_password(std::string_view given) {
    const std::string_view trimmed = trim_white_space(given);
    if (auto policy = check_password_policy(trimmed); !policy) return std::unexpected(policy.error());
    return std::string(trimmed);
}

std::string random_password() {
    for (;;) {
        std::string password;
        for (std::size_t i = 0; i < password_length; ++i) {
            password.push_back(password_alphabet[secure_uniform(static_cast<std::uint32_t>(password_alphabet.size()))]);
        }
        if (check_password_policy(password)) return password;
    }
}

Result<Credential, CredError> derive_credential(std::string_view password) {
    if (auto policy = check_password_policy(password); !policy) return std::unexpected(policy.error());
    Credential credential;
    secure_random(credential.salt);
    credential.iters = credential_iterations;
    pbkdf2_sha256(password, credential.salt, credential.iters, credential.verifier);
    return credential;
}

}  // namespace qv::auth
