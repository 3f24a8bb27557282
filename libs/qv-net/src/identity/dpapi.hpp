#pragma once
// The system's per-user data protection: bytes sealed so that only the
// current user on this machine can open them again (the Windows data
// protection API, current-user scope). Where the system offers none, bytes are
// kept as they are and nothing counts as sealed.
#include <cstdint>
#include <span>

#include "qv/core/bytes.hpp"
#include "qv/core/error.hpp"

namespace qv::net {

Result<Bytes> protect_for_user(std::span<const std::uint8_t> plain);

// Fails when the bytes are not sealed data that this user can open.
Result<Bytes> unprotect_for_user(std::span<const std::uint8_t> sealed);

}  // namespace qv::net
