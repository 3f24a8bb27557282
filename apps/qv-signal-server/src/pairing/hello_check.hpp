#pragma once
// The checks of a client's first message beyond its decoding: a hello of this
// protocol version, with a code in its normalised form. The role the decoder
// checks already.
#include <optional>
#include <string>

#include "qv/signal/wire.hpp"

namespace qv::signal_server {

// Nothing when the client may go on; else the goodbye's reason.
std::optional<std::string> first_message_refusal(const signal::Signal& first);

}  // namespace qv::signal_server
