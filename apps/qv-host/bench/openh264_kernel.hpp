#pragma once
// The bench's media kernel: OpenH264 encoding through the C interface.
#include "qv/media_kernel.h"

namespace qv::host::bench {

MediaKernel* bench_kernel();

}  // namespace qv::host::bench
