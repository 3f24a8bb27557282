/*
 * Generates a P-256 key and a certificate signed with that same key, then stores both as PEM text.
 * make_certificate looks for an existing key first, prepares the folder next and only then calls
 * generate, so a refusal or a folder error costs no key generation. generate touches no file: it
 * hands its results back in a Made, and nothing is written until both texts are in memory. A
 * GnuTLS step that reports failure there becomes an Error through gnutls_failure, and exported
 * buffers become strings through take_datum.
 */
#include "cert/new_certificate.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>

#include <fmt/format.h>

#include "qv/core/files.hpp"
#include "qv/signal/tls.hpp"

namespace qv::signal_server {

namespace {

struct DatumFree {
    void operator()(unsigned char* data) const { gnutls_free(data); }
};

// A GnuTLS output buffer as text, freed here.
std::string take_datum(gnutls_datum_t datum) {
    // Ownership is taken before the copy, so the buffer is freed even if building the string
    // throws. The explicit size matters because DER may contain zero bytes.
    std::unique_ptr<unsigned char, DatumFree> owned(datum.data);
    return std::string(reinterpret_cast<const char*>(datum.data), datum.size);
}

Error gnutls_failure(std::string_view step, int code) {
    return Error(fmt::format("生成证书失败（{}）：{}", step, gnutls_strerror(code)));
}

struct Made {
    std::string certificate_pem;
    std::string key_pem;
    std::string pin;
    std::chrono::system_clock::time_point expires;
};

Result<Made> generate() {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    if (int rv = gnutls_x509_privkey_init(&key); rv < 0) return std::unexpected(gnutls_failure("私钥", rv));
    // Each owner is set up as soon as its init succeeds, so every later return frees what exists
    // by then.
    std::unique_ptr<gnutls_x509_privkey_int, void (*)(gnutls_x509_privkey_t)> key_owner(key,
                                                                                        gnutls_x509_privkey_deinit);
    if (int rv = gnutls_x509_crt_init(&crt); rv < 0) return std::unexpected(gnutls_failure("证书", rv));
    std::unique_ptr<gnutls_x509_crt_int, void (*)(gnutls_x509_crt_t)> crt_owner(crt, gnutls_x509_crt_deinit);

    if (int rv =
            gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
        rv < 0) {
        return std::unexpected(gnutls_failure("生成 P-256 私钥", rv));
    }
    std::uint8_t serial[16] = {};
    gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
    // DER integers are signed, so a first byte of 0x80 or more would read as negative; clearing
    // the top bit turns 0x9c into 0x1c, for example.
    serial[0] &= 0x7f;  // a positive number
    const auto now = std::chrono::system_clock::now();
    const auto expires = now + std::chrono::days(certificate_validity_days);
    const auto seconds = [](std::chrono::system_clock::time_point t) {
        return static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    };
    const std::string_view name = signal::signal_server_name();
    // Elements of a braced list are evaluated in order, so signing comes last, once the fields it
    // covers are set. A failing call does not stop the later ones; the loop below reports the
    // first negative result.
    const int steps[] = {
        gnutls_x509_crt_set_version(crt, 3),
        gnutls_x509_crt_set_serial(crt, serial, sizeof serial),
        // An hour back, for clocks a little behind.
        gnutls_x509_crt_set_activation_time(crt, seconds(now - std::chrono::hours(1))),
        gnutls_x509_crt_set_expiration_time(crt, seconds(expires)),
        gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                      static_cast<unsigned>(name.size())),
        gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(), static_cast<unsigned>(name.size()),
                                             GNUTLS_FSAN_SET),
        gnutls_x509_crt_set_key(crt, key),
        gnutls_x509_crt_set_basic_constraints(crt, 0, -1),
        gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE),
        gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0),
    };
    for (const int rv : steps) {
        if (rv < 0) return std::unexpected(gnutls_failure("填写并签名证书", rv));
    }
    Made made;
    gnutls_datum_t out{};
    if (int rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out); rv < 0) {
        return std::unexpected(gnutls_failure("导出证书", rv));
    }
    // The pin is taken over these DER bytes, not over the PEM text that is stored. take_datum has
    // freed the buffer by the time it returns, so out can serve the next export.
    const std::string der = take_datum(out);
    made.pin = signal::certificate_digest_hex(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
    if (int rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out); rv < 0) {
        return std::unexpected(gnutls_failure("导出证书", rv));
    }
    made.certificate_pem = take_datum(out);
    if (int rv = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &out);
        rv < 0) {
        return std::unexpected(gnutls_failure("导出私钥", rv));
    }
    made.key_pem = take_datum(out);
    made.expires = expires;
    return made;
}

}  // namespace

Result<MadeCertificate> make_certificate(const std::filesystem::path& folder, bool force) {
    const auto certificate_path = folder / certificate_file_name;
    const auto key_path = folder / key_file_name;
    std::error_code ec;
    // Only the key file is checked: a certificate lying there without its key does not stop the
    // call.
    if (!force && std::filesystem::exists(key_path, ec)) {
        return fail(fmt::format("私钥 {} 已经存在，没有覆盖它（它配着已经发出去的指纹）。确要换新证书请加 --force",
                                path_text(key_path)));
    }
    if (auto made_folder = create_folders(folder); !made_folder) {
        return fail(fmt::format("建不了文件夹 {}：{}", path_text(made_folder.error().path),
                                os_error_text(made_folder.error().code)));
    }
    auto made = generate();
    if (!made) return std::unexpected(made.error());
    // The key first: a certificate without its key would serve nothing.
    if (auto written = write_file_replacing(key_path, made->key_pem, FileAccess::OwnerOnly); !written) {
        return fail(fmt::format("写不了私钥 {}：{}", path_text(key_path), os_error_text(written.error().code)));
    }
    if (auto written = write_file_replacing(certificate_path, made->certificate_pem); !written) {
        return fail(fmt::format("写不了证书 {}：{}", path_text(certificate_path), os_error_text(written.error().code)));
    }
    return MadeCertificate{certificate_path, key_path, made->pin, made->expires};
}

}  // namespace qv::signal_server
