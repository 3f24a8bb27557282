#pragma once
#include <array>
#include <expected>

#include "qv/kernel/bindings.hpp"

namespace qv::kernel {

// Each wrapper's own reason buffer.
using CallText = std::array<char, 512>;

std::unexpected<KernelError> call_failed(int status, const CallText& buffer);

}  // namespace qv::kernel
