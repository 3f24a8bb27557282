#pragma once

namespace qv::proto {

// The front of a buffer does not hold a whole record yet.
struct NeedMore {
    bool operator==(const NeedMore&) const = default;
};

}  // namespace qv::proto
