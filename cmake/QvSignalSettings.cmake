# Where the programs meet by default: the signalling server, the pins of its
# certificate and the STUN endpoints. Build settings rather than literals in
# the code, so a deployment (or a test build) names its own server.
include_guard(GLOBAL)

set(QV_SIGNAL_SERVER "" CACHE STRING
  "Built-in signalling server, host:port (port 47900 by convention); empty: no built-in server")
set(QV_SIGNAL_PINS "" CACHE STRING
  "SHA-256 digests (64 hex digits) of the built-in server's certificate, ';'-separated: the current and the next one")
set(QV_STUN_SERVERS "stun.cloudflare.com:3478;stun.nextcloud.com:3478;stun.l.google.com:19302" CACHE STRING
  "Public STUN endpoints (host:port, ';'-separated), asked after the signalling server's own STUN port 3478")

# The signalling host's own STUN endpoint comes first when a server is built in.
set(qv_stun_endpoints "")
if(QV_SIGNAL_SERVER)
  string(REGEX REPLACE ":[0-9]+$" "" qv_signal_host "${QV_SIGNAL_SERVER}")
  list(APPEND qv_stun_endpoints "${qv_signal_host}:3478")
endif()
list(APPEND qv_stun_endpoints ${QV_STUN_SERVERS})

foreach(pin IN LISTS QV_SIGNAL_PINS)
  if(NOT pin MATCHES "^[0-9a-fA-F]+$" OR NOT pin MATCHES "^................................................................$")
    message(FATAL_ERROR "QV_SIGNAL_PINS: \"${pin}\" is not a SHA-256 digest of 64 hex digits")
  endif()
endforeach()
if(QV_SIGNAL_SERVER AND NOT QV_SIGNAL_PINS)
  message(FATAL_ERROR "QV_SIGNAL_SERVER needs QV_SIGNAL_PINS: a server whose certificate is not pinned is never reached")
endif()
