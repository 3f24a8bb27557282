/*
 * Keeps a FileSizeLimit built from `room` for as long as the object lives; the path plays no part
 * on this platform.
 */
#include "qv/testing/refused_replacement.hpp"

#include "qv/testing/file_size_limit.hpp"

namespace qv::testing {

struct RefusedReplacement::Held {
    explicit Held(rlim_t room) : limit(room) {}
    FileSizeLimit limit;
};

RefusedReplacement::RefusedReplacement(const std::filesystem::path&, std::uintmax_t room)
    : held_(std::make_unique<Held>(static_cast<rlim_t>(room))) {}

RefusedReplacement::~RefusedReplacement() = default;

}  // namespace qv::testing
