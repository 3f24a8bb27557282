#pragma once
#include "base/server_log.hpp"
#include "main/options.hpp"

namespace qv::signal_server {

// Serves until SIGTERM or SIGINT (then 0); SIGHUP loads the certificate and
// key again. Fails (1) when the files cannot be read or a port not bound.
int run_server(const Serve& options, const ServerLog& log);

}  // namespace qv::signal_server
