#pragma once
// The access password and its stored form: the password policy and
// generator, the PBKDF2 verifier, and the credential file auth.json.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv/core/error.hpp"
#include "qv/core/files.hpp"

namespace qv::auth {

inline constexpr std::uint32_t credential_iterations = 210000;
// The iteration counts a viewer accepts in a challenge, and so the only ones a
// stored credential may hold: nothing below what the host itself writes (a
// rogue host asking for a cheap proof could otherwise test guesses offline at
// little cost), nothing so high that a proof would take minutes.
inline constexpr std::uint32_t min_accepted_iterations = credential_iterations;
inline constexpr std::uint32_t max_accepted_iterations = 5'000'000;
bool iterations_accepted(std::uint32_t iters);
inline constexpr std::string_view credential_algorithm = "pbkdf2-hmac-sha256";
inline constexpr std::uint8_t credential_format_version = 1;

struct Credential {
    std::array<std::uint8_t, 32> verifier{};
    std::array<std::uint8_t, 16> salt{};
    std::uint32_t iters = 0;

    bool operator==(const Credential&) const = default;
};

struct CredError {
    enum class Kind { Read, Write, Parse, Invalid };

    Kind kind = Kind::Invalid;
    // Read, Write, Parse: the path as the operating system displays it.
    std::string path;
    // Read, Write: the operating system's error; Parse: what is wrong;
    // Invalid: the password policy's message.
    std::string detail;

    static CredError read(const fs::path& path, std::error_code code);
    static CredError write(const fs::path& path, std::error_code code);
    static CredError parse(const fs::path& path, std::string detail);
    static CredError invalid(std::string message);

    bool operator==(const CredError&) const = default;
};

// The fixed text users see for each kind, with path and cause filled in.
std::string display_cred_error(const CredError& error);

// The same fault told to someone who has not proved the password yet: no
// paths, no system texts, nothing of the file's contents.
std::string cred_error_for_peer(const CredError& error);

// Success, or Invalid with the message of the first rule the password breaks.
Result<void, CredError> check_password_policy(std::string_view password);

// A password as a user gives it (typed, an option, the environment) without
// white space at either end, as the host trims one it is given to set; the
// policy's refusal when it then could never be a host's password.
Result<std::string, CredError> usable_password(std::string_view given);

// Six characters from a-z and 0-9 that the policy accepts.
std::string random_password();

// A fresh salt and the verifier of `password`, after the policy accepted it.
Result<Credential, CredError> derive_credential(std::string_view password);

// Nothing when there is no file; Read or Parse when it cannot be used.
Result<std::optional<Credential>, CredError> load_credential(const fs::path& path);

// Replaces the file in one step; a failed save leaves the old file as it was.
Result<void, CredError> save_credential(const fs::path& path, const Credential& credential);

// True when a file was removed, false when there was none.
Result<bool, CredError> remove_credential(const fs::path& path);

// auth.json in the programs' application-data folder (app_data_folder()).
fs::path default_auth_path();

}  // namespace qv::auth
