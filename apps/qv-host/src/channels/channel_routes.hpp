#pragma once
// The table of the channels the host serves during a session, by stream tag.
#include <span>

#include "streams/stream_dispatch.hpp"

namespace qv::host {

// The channels the host serves; a tag without a channel here is refused like
// any other unknown tag.
std::span<const StreamRoute> host_stream_routes();

}  // namespace qv::host
