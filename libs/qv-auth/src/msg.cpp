#include "qv/auth/msg.hpp"

#include <fmt/format.h>

#include "qv/core/json.hpp"

namespace qv::auth {

namespace {

using json::Json;

constexpr std::string_view enum_name = "internally tagged enum AuthMsg";
// The tag and the fields of every variant.
constexpr std::string_view message_keys[] = {"t",     "v",   "ver", "mode",   "salt",       "iters",
                                             "nonce", "mac", "ok",  "reason", "retry_after"};

std::string_view mode_text(AuthMode mode) { return mode == AuthMode::Open ? "open" : "password"; }

Json to_json(const ClientHello& m) {
    Json j = Json::object();
    j["t"] = "client_hello";
    j["v"] = m.v;
    j["ver"] = m.ver;
    return j;
}
Json to_json(const Challenge& m) {
    Json j = Json::object();
    j["t"] = "challenge";
    j["mode"] = mode_text(m.mode);
    j["salt"] = m.salt;
    j["iters"] = m.iters;
    j["nonce"] = m.nonce;
    return j;
}
Json to_json(const Response& m) {
    Json j = Json::object();
    j["t"] = "response";
    j["mac"] = m.mac;
    return j;
}
Json to_json(const AuthResult& m) {
    Json j = Json::object();
    j["t"] = "result";
    j["ok"] = m.ok;
    j["reason"] = m.reason;
    j["retry_after"] = m.retry_after;
    return j;
}

// Reads the fields of one variant out of the object, each required once.
class Fields {
public:
    explicit Fields(const Json& object) : object_(object) {}

    Result<const Json*> get(std::string_view key) const {
        const Json* value = json::find(object_, key);
        if (!value) return std::unexpected(json::missing_field(key));
        return value;
    }
    template <class T>
    Result<T> uint(std::string_view key) const {
        auto value = get(key);
        if (!value) return std::unexpected(value.error());
        return json::read_uint<T>(**value);
    }
    Result<std::string> string(std::string_view key) const {
        auto value = get(key);
        if (!value) return std::unexpected(value.error());
        return json::read_string(**value);
    }
    Result<bool> boolean(std::string_view key) const {
        auto value = get(key);
        if (!value) return std::unexpected(value.error());
        return json::read_bool(**value);
    }

private:
    const Json& object_;
};

Result<AuthMsg> read_client_hello(const Fields& f) {
    auto v = f.uint<std::uint16_t>("v");
    if (!v) return std::unexpected(v.error());
    auto ver = f.string("ver");
    if (!ver) return std::unexpected(ver.error());
    return ClientHello{*v, std::move(*ver)};
}

Result<AuthMode> read_mode(const Fields& f) {
    auto mode = f.string("mode");
    if (!mode) return std::unexpected(mode.error());
    if (*mode == "open") return AuthMode::Open;
    if (*mode == "password") return AuthMode::Password;
    return fail(fmt::format("unknown variant `{}`, expected `open` or `password`", *mode));
}

Result<AuthMsg> read_challenge(const Fields& f) {
    auto mode = read_mode(f);
    if (!mode) return std::unexpected(mode.error());
    auto salt = f.string("salt");
    if (!salt) return std::unexpected(salt.error());
    auto iters = f.uint<std::uint32_t>("iters");
    if (!iters) return std::unexpected(iters.error());
    auto nonce = f.string("nonce");
    if (!nonce) return std::unexpected(nonce.error());
    return Challenge{*mode, std::move(*salt), *iters, std::move(*nonce)};
}

Result<AuthMsg> read_response(const Fields& f) {
    auto mac = f.string("mac");
    if (!mac) return std::unexpected(mac.error());
    return Response{std::move(*mac)};
}

Result<AuthMsg> read_result(const Fields& f) {
    auto ok = f.boolean("ok");
    if (!ok) return std::unexpected(ok.error());
    auto reason = f.string("reason");
    if (!reason) return std::unexpected(reason.error());
    auto retry_after = f.uint<std::uint32_t>("retry_after");
    if (!retry_after) return std::unexpected(retry_after.error());
    return AuthResult{*ok, std::move(*reason), *retry_after};
}

}  // namespace

std::string encode_auth_msg(const AuthMsg& msg) {
    const Json j = std::visit([](const auto& m) { return to_json(m); }, msg);
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<AuthMsg> parse_auth_msg(std::string_view body) {
    auto parsed = json::parse_strict(body, message_keys);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_object()) return std::unexpected(json::invalid_type(*parsed, enum_name));
    const Json* tag = json::find(*parsed, "t");
    if (!tag) return std::unexpected(json::missing_field("t"));
    if (!tag->is_string()) return std::unexpected(json::invalid_type(*tag, "variant identifier"));
    const std::string& name = tag->get_ref<const std::string&>();
    const Fields fields(*parsed);
    if (name == "client_hello") return read_client_hello(fields);
    if (name == "challenge") return read_challenge(fields);
    if (name == "response") return read_response(fields);
    if (name == "result") return read_result(fields);
    return fail(
        fmt::format("unknown variant `{}`, expected one of `client_hello`, `challenge`, `response`, `result`", name));
}

}  // namespace qv::auth
