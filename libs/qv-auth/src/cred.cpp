#include "qv/auth/cred.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qv/auth/hex.hpp"
#include "qv/core/json.hpp"

namespace qv::auth {

namespace {

constexpr std::string_view record_name = "struct Stored";
constexpr std::string_view record_array_name = "struct Stored with 5 elements";
constexpr std::array<std::string_view, 5> record_keys = {"v", "alg", "iters", "salt", "verifier"};

// The record's fields as read, before their values are checked.
struct StoredRecord {
    std::uint8_t v = 0;
    std::string alg;
    std::uint32_t iters = 0;
    std::string salt;
    std::string verifier;
};

Result<StoredRecord> read_fields(std::array<const json::Json*, 5> values) {
    StoredRecord record;
    auto v = json::read_uint<std::uint8_t>(*values[0]);
    if (!v) return std::unexpected(v.error());
    record.v = *v;
    auto alg = json::read_string(*values[1]);
    if (!alg) return std::unexpected(alg.error());
    record.alg = std::move(*alg);
    auto iters = json::read_uint<std::uint32_t>(*values[2]);
    if (!iters) return std::unexpected(iters.error());
    record.iters = *iters;
    auto salt = json::read_string(*values[3]);
    if (!salt) return std::unexpected(salt.error());
    record.salt = std::move(*salt);
    auto verifier = json::read_string(*values[4]);
    if (!verifier) return std::unexpected(verifier.error());
    record.verifier = std::move(*verifier);
    return record;
}

// Accepts the record as an object (keys in any order, unknown keys skipped)
// or as an array of its five values in order.
Result<StoredRecord> read_record(std::string_view text) {
    auto parsed = json::parse_strict(text, record_keys);
    if (!parsed) return std::unexpected(parsed.error());
    std::array<const json::Json*, 5> values{};
    if (parsed->is_object()) {
        for (std::size_t i = 0; i < record_keys.size(); ++i) {
            values[i] = json::find(*parsed, record_keys[i]);
            if (!values[i]) return std::unexpected(json::missing_field(record_keys[i]));
        }
    } else if (parsed->is_array()) {
        if (parsed->size() != record_keys.size()) {
            return std::unexpected(json::invalid_length(parsed->size(), record_array_name));
        }
        for (std::size_t i = 0; i < record_keys.size(); ++i) values[i] = &(*parsed)[i];
    } else {
        return std::unexpected(json::invalid_type(*parsed, record_name));
    }
    return read_fields(values);
}

Result<Credential, std::string> validate(const StoredRecord& record) {
    if (record.v != credential_format_version) {
        return std::unexpected(
            fmt::format("不认识的格式版本 {}（本程序支持 {}）", record.v, credential_format_version));
    }
    if (record.alg != credential_algorithm) {
        return std::unexpected(fmt::format("不支持的算法 {}（本程序只支持 {}）", record.alg, credential_algorithm));
    }
    Credential credential;
    auto salt = hex_to_16(record.salt);
    if (!salt) return std::unexpected(std::string("salt 不是 16 字节十六进制"));
    credential.salt = *salt;
    auto verifier = hex_to_32(record.verifier);
    if (!verifier) return std::unexpected(std::string("verifier 不是 32 字节十六进制"));
    credential.verifier = *verifier;
    // A count no viewer would prove is as useless as a broken file: every
    // connection would fail at the challenge with nothing said on the host.
    if (!iterations_accepted(record.iters)) {
        return std::unexpected(fmt::format("iters 为 {}，不在 {} 到 {} 之间", record.iters, min_accepted_iterations,
                                           max_accepted_iterations));
    }
    credential.iters = record.iters;
    return credential;
}

std::string credential_file_text(const Credential& credential) {
    json::Json record = json::Json::object();
    record["v"] = credential_format_version;
    record["alg"] = credential_algorithm;
    record["iters"] = credential.iters;
    record["salt"] = hex_encode(credential.salt);
    record["verifier"] = hex_encode(credential.verifier);
    return json::pretty(record) + "\n";
}

}  // namespace

bool iterations_accepted(std::uint32_t iters) {
    return iters >= min_accepted_iterations && iters <= max_accepted_iterations;
}

CredError CredError::read(const fs::path& path, std::error_code code) {
    return {Kind::Read, path_text(path), os_error_text(code)};
}
CredError CredError::write(const fs::path& path, std::error_code code) {
    return {Kind::Write, path_text(path), os_error_text(code)};
}
CredError CredError::parse(const fs::path& path, std::string detail) {
    return {Kind::Parse, path_text(path), std::move(detail)};
}
CredError CredError::invalid(std::string message) { return {Kind::Invalid, {}, std::move(message)}; }

std::string display_cred_error(const CredError& error) {
    switch (error.kind) {
    case CredError::Kind::Read: return fmt::format("读取 {} 失败：{}", error.path, error.detail);
    case CredError::Kind::Write: return fmt::format("写入 {} 失败：{}", error.path, error.detail);
    case CredError::Kind::Parse:
        return fmt::format("凭据文件 {} 无法解析（{}）。重新设置密码即可覆盖：qv-host --set-password <新密码>",
                           error.path, error.detail);
    case CredError::Kind::Invalid: return error.detail;
    }
    return error.detail;
}

std::string cred_error_for_peer(const CredError& error) {
    switch (error.kind) {
    case CredError::Kind::Read: return "凭据文件无法读取";
    case CredError::Kind::Write: return "凭据文件无法写入";
    case CredError::Kind::Parse: return "凭据文件无法解析";
    case CredError::Kind::Invalid: return error.detail;
    }
    return {};
}

Result<std::optional<Credential>, CredError> load_credential(const fs::path& path) {
    auto text = read_file(path);
    if (!text) {
        if (is_not_found(text.error())) return std::nullopt;
        return std::unexpected(CredError::read(path, text.error()));
    }
    auto record = read_record(*text);
    if (!record) return std::unexpected(CredError::parse(path, record.error().display()));
    auto credential = validate(*record);
    if (!credential) return std::unexpected(CredError::parse(path, std::move(credential.error())));
    return *credential;
}

Result<void, CredError> save_credential(const fs::path& path, const Credential& credential) {
    if (auto folder = create_folders(path.parent_path()); !folder) {
        return std::unexpected(CredError::write(folder.error().path, folder.error().code));
    }
    // A unique temporary file per save and one replacing rename: concurrent
    // saves cannot write into each other's temporary file, and readers see
    // a whole old or whole new file. The verifier of a short password can be
    // guessed offline from a copy, so the file is the user's alone.
    auto written = write_file_replacing(path, credential_file_text(credential), FileAccess::OwnerOnly);
    if (!written) {
        return std::unexpected(CredError::write(written.error().path, written.error().code));
    }
    return {};
}

Result<bool, CredError> remove_credential(const fs::path& path) {
    std::error_code ec;
    // fs::remove would also take away an empty folder standing at the path.
    if (fs::is_directory(path, ec))
        return std::unexpected(CredError::write(path, std::make_error_code(std::errc::is_a_directory)));
    if (fs::remove(path, ec)) return true;
    if (!ec || is_not_found(ec)) return false;
    return std::unexpected(CredError::write(path, ec));
}

fs::path default_auth_path() { return app_data_folder() / "auth.json"; }

}  // namespace qv::auth
