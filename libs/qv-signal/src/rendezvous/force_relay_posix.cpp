#include <cstdlib>

#include "qv/signal/rendezvous.hpp"

namespace qv::signal {

bool force_relay_requested() { return std::getenv("QV_FORCE_RELAY") != nullptr; }

}  // namespace qv::signal
