#include "dpapi.hpp"

namespace qv::net {

// The native Linux build has no per-user sealing service; the identity file
// itself is then readable only by its owner.
Result<Bytes> protect_for_user(std::span<const std::uint8_t> plain) { return Bytes(plain.begin(), plain.end()); }

Result<Bytes> unprotect_for_user(std::span<const std::uint8_t>) { return fail("本系统没有按用户的数据保护"); }

}  // namespace qv::net
