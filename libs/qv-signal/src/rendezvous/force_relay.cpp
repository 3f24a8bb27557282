#include "qv/core/command_line.hpp"
#include "qv/signal/rendezvous.hpp"

namespace qv::signal {

bool force_relay_requested() { return cli::env_switch("QV_FORCE_RELAY"); }

}  // namespace qv::signal
