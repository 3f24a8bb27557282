// asio chooses how it allocates handler memory (aligned_alloc or operator
// new) from a macro of the standard library that exists only once a standard
// header was included. Translation units that disagree free memory with the
// other one's function, which sanitizer builds abort on; the choice is
// therefore fixed for every translation unit by the build.
#include <cstddef>

#include <asio/detail/config.hpp>
#include <gtest/gtest.h>

namespace qv::net::testing {

bool asio_aligned_alloc_with_asio_first();

namespace {

TEST(AsioConfiguration, HandlerAllocationIsTheSameWhateverIsIncludedFirst) {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
    constexpr bool here = true;
#else
    constexpr bool here = false;
#endif
    EXPECT_EQ(asio_aligned_alloc_with_asio_first(), here);
}

}  // namespace
}  // namespace qv::net::testing
