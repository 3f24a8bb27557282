#include "dpapi.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <system_error>

#include "qv/core/files.hpp"
#include "qv/core/win/unique_handle.hpp"

namespace qv::net {

namespace {

Error last_error() {
    return Error(os_error_text(std::error_code(static_cast<int>(GetLastError()), std::system_category())));
}

DATA_BLOB blob_of(std::span<const std::uint8_t> bytes) {
    return {static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
}

// Takes the system's output buffer and frees it.
Bytes take(DATA_BLOB& out) {
    const win::unique_local owned(out.pbData);
    Bytes bytes(out.pbData, out.pbData + out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    return bytes;
}

}  // namespace

Result<Bytes> protect_for_user(std::span<const std::uint8_t> plain) {
    DATA_BLOB in = blob_of(plain);
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return std::unexpected(last_error());
    }
    return take(out);
}

Result<Bytes> unprotect_for_user(std::span<const std::uint8_t> sealed) {
    DATA_BLOB in = blob_of(sealed);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return std::unexpected(last_error());
    }
    return take(out);
}

}  // namespace qv::net
