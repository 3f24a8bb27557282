#include "files/incoming_streams.hpp"

namespace qv::viewer {

// No picture window exists off Windows, so a question is accepted at once.
bool ask_through_banner(BannerRequest) { return false; }

}  // namespace qv::viewer
