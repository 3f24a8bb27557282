#pragma once
// A scripted stand-in for the media kernel's C interface, for tests that run
// the host's start-up without a screen: it records which entry points were
// called, in order.
#include <cstdint>
#include <string>
#include <vector>

#include "qv/media_kernel.h"

namespace qv::host::testing {

struct FakeKernelScript {
    int create_status = QV_KERNEL_OK;
    std::string create_reason;
    int screen_status = QV_KERNEL_OK;
    std::int32_t count = 1;
    std::int32_t width = 1920;
    std::int32_t height = 1080;
    int injector_status = QV_KERNEL_OK;
    std::vector<std::string> calls;
};

FakeKernelScript& fake_kernel();

}  // namespace qv::host::testing
