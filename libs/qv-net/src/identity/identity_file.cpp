#include <fmt/format.h>

#include <system_error>

#include "dpapi.hpp"
#include "identity_key.hpp"
#include "qv/auth/hex.hpp"
#include "qv/core/json.hpp"
#include "qv/core/utf.hpp"
#include "qv/net/identity.hpp"

namespace qv::net {

namespace {

constexpr std::uint8_t format_version = 1;

std::string unparsable_text(const fs::path& path) {
    return fmt::format(
        "身份文件 {} 无法解析。如果确认要换新身份，用 --reset-identity 重新生成（换掉之后控制端会把这台机器当成新的）",
        path_text(path));
}

constexpr std::string_view stored_keys[] = {"v", "cert", "key"};

struct Stored {
    std::uint8_t v = 0;
    std::string cert;
    std::string key;
};

// Reads the record as its object form (keys in any order, unknown keys
// skipped) or its array form [v, cert, key]; errors are the reader's
// descriptions.
Result<Stored> read_stored(const json::Json& value) {
    Stored stored;
    auto read_field = [&](std::string_view name, const json::Json& field) -> Result<void> {
        if (name == "v") {
            auto v = json::read_uint<std::uint8_t>(field);
            if (!v) return std::unexpected(v.error());
            stored.v = *v;
        } else {
            auto text = json::read_string(field);
            if (!text) return std::unexpected(text.error());
            (name == "cert" ? stored.cert : stored.key) = std::move(*text);
        }
        return {};
    };
    if (value.is_array()) {
        if (value.size() != 3)
            return std::unexpected(json::invalid_length(value.size(), "struct Stored with 3 elements"));
        for (std::size_t i = 0; i < 3; ++i) {
            if (auto read = read_field(stored_keys[i], value[i]); !read) return std::unexpected(read.error());
        }
        return stored;
    }
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct Stored"));
    bool seen[3] = {false, false, false};
    for (const auto& [name, field] : value.items()) {
        for (std::size_t i = 0; i < 3; ++i) {
            if (name != stored_keys[i]) continue;
            if (auto read = read_field(stored_keys[i], field); !read) return std::unexpected(read.error());
            seen[i] = true;
        }
    }
    for (std::size_t i = 0; i < 3; ++i) {
        if (!seen[i]) return std::unexpected(json::missing_field(stored_keys[i]));
    }
    return stored;
}

std::string stored_text(const Identity& identity, const Bytes& sealed_key) {
    json::Json stored = json::Json::object();
    stored["v"] = format_version;
    stored["cert"] = auth::hex_encode(identity.cert);
    stored["key"] = auth::hex_encode(sealed_key);
    return json::pretty(stored) + "\n";
}

Error os_error(std::error_code code) { return Error(os_error_text(code)); }

}  // namespace

fs::path identity_path() { return app_data_folder() / "identity.json"; }

Result<LoadedIdentity> load_or_create_identity(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    const bool missing = status.type() == fs::file_type::not_found || (ec && is_not_found(ec));
    if (!missing && ec) return fail(fmt::format("检查身份文件 {} 失败", path_text(path)), os_error(ec));
    if (missing) {
        auto identity = generate_identity();
        if (!identity) return std::unexpected(identity.error());
        if (auto saved = save_identity(*identity, path); !saved) return std::unexpected(saved.error());
        return LoadedIdentity{std::move(*identity), true};
    }
    auto identity = parse_identity(path);
    if (!identity) return std::unexpected(identity.error());
    return LoadedIdentity{std::move(*identity), false};
}

Result<Identity> parse_identity(const fs::path& path) {
    const std::string shown = path_text(path);
    auto text = read_file(path);
    if (!text) return fail(fmt::format("读取身份文件 {} 失败", shown), os_error(text.error()));
    if (!is_valid_utf8(*text)) {
        return fail(fmt::format("读取身份文件 {} 失败", shown), "stream did not contain valid UTF-8");
    }
    auto value = json::parse_strict(*text, stored_keys);
    if (!value) return fail(unparsable_text(path), value.error());
    auto stored = read_stored(*value);
    if (!stored) return fail(unparsable_text(path), stored.error());
    if (stored->v != format_version) {
        return fail(fmt::format("身份文件 {} 是格式版本 {}（本程序支持 {}）。用 --reset-identity 重新生成", shown,
                                stored->v, format_version));
    }
    auto cert = auth::hex_decode(stored->cert);
    if (!cert) return fail(fmt::format("身份文件 {} 的 cert 不是合法十六进制", shown));
    auto key = auth::hex_decode(stored->key);
    if (!key) return fail(fmt::format("身份文件 {} 的 key 不是合法十六进制", shown));
    if (cert->empty() || key->empty()) return fail(fmt::format("身份文件 {} 的证书或私钥为空", shown));

    auto unsealed = unprotect_for_user(*key);
    if (unsealed) return Identity{std::move(*cert), std::move(*unsealed)};
    // A key saved without protection is still ours; anything else is a
    // sealed key this user cannot open (another account or machine), which
    // would otherwise only fail later, at the TLS set-up, without a hint.
    if (is_plain_pkcs8(*key)) return Identity{std::move(*cert), std::move(*key)};
    return fail(
        fmt::format("身份文件 {} 的私钥无法解开（可能是别的用户或别的电脑保存的）。用 --reset-identity 重新生成",
                    shown),
        unsealed.error());
}

Result<void> save_identity(const Identity& identity, const fs::path& path) {
    if (const fs::path folder = path.parent_path(); !folder.empty()) {
        if (auto created = create_folders(folder); !created) {
            return fail(fmt::format("创建目录 {} 失败", path_text(folder)), os_error(created.error().code));
        }
    }
    auto sealed = protect_for_user(identity.key);
    if (!sealed) return fail("用本机的数据保护加密私钥失败", sealed.error());
    auto written = write_file_replacing(path, stored_text(identity, *sealed), FileAccess::OwnerOnly);
    if (!written) {
        // The helper names the target when the final rename failed, else its temporary file.
        const auto& failed = written.error();
        if (failed.path == path) return fail(fmt::format("替换 {} 失败", path_text(path)), os_error(failed.code));
        return fail(fmt::format("写入 {} 失败", path_text(failed.path)), os_error(failed.code));
    }
    return {};
}

}  // namespace qv::net
