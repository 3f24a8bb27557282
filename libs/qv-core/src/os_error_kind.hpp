#pragma once
// The common causes of a failed system call that the programs name in their
// own words; each platform sorts its codes into them.
#include <string>
#include <system_error>

namespace qv::detail {

enum class OsErrorKind { other, not_found, folder, denied, in_use, address_in_use };

OsErrorKind os_error_kind(std::error_code code);

// The same for a code compared through the portable std::errc conditions,
// which both platforms' generic codes (and POSIX's system ones) answer.
OsErrorKind portable_os_error_kind(std::error_code code);

// The operating system's own description of `code`, in UTF-8.
std::string system_error_text(std::error_code code);

}  // namespace qv::detail
