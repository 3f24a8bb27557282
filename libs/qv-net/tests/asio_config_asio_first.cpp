// Includes asio before any standard header, as some of the program's
// translation units do; asio_config_test.cpp compares what it decided here
// with what it decides after a standard header.
#include <asio/detail/config.hpp>

namespace qv::net::testing {

bool asio_aligned_alloc_with_asio_first() {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
    return true;
#else
    return false;
#endif
}

}  // namespace qv::net::testing
