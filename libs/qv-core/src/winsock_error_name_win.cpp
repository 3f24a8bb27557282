#include "winsock_error_name.hpp"

#include <winsock2.h>

#include <algorithm>
#include <iterator>

namespace qv::win {
namespace {

struct Entry {
    int code;
    const char* text;
};

#define QV_WSA(name, words) \
    Entry { name, #name ": " words }

// The codes of the Windows Sockets documentation, in ascending order.
constexpr Entry entries[] = {
    QV_WSA(WSAEINTR, "interrupted function call"),
    QV_WSA(WSAEBADF, "file handle is not valid"),
    QV_WSA(WSAEACCES, "permission denied"),
    QV_WSA(WSAEFAULT, "bad address"),
    QV_WSA(WSAEINVAL, "invalid argument"),
    QV_WSA(WSAEMFILE, "too many open sockets"),
    QV_WSA(WSAEWOULDBLOCK, "resource temporarily unavailable"),
    QV_WSA(WSAEINPROGRESS, "operation now in progress"),
    QV_WSA(WSAEALREADY, "operation already in progress"),
    QV_WSA(WSAENOTSOCK, "socket operation on nonsocket"),
    QV_WSA(WSAEDESTADDRREQ, "destination address required"),
    QV_WSA(WSAEMSGSIZE, "message too long"),
    QV_WSA(WSAEPROTOTYPE, "protocol wrong type for socket"),
    QV_WSA(WSAENOPROTOOPT, "bad protocol option"),
    QV_WSA(WSAEPROTONOSUPPORT, "protocol not supported"),
    QV_WSA(WSAESOCKTNOSUPPORT, "socket type not supported"),
    QV_WSA(WSAEOPNOTSUPP, "operation not supported"),
    QV_WSA(WSAEPFNOSUPPORT, "protocol family not supported"),
    QV_WSA(WSAEAFNOSUPPORT, "address family not supported by protocol family"),
    QV_WSA(WSAEADDRINUSE, "address already in use"),
    QV_WSA(WSAEADDRNOTAVAIL, "cannot assign requested address"),
    QV_WSA(WSAENETDOWN, "network is down"),
    QV_WSA(WSAENETUNREACH, "network is unreachable"),
    QV_WSA(WSAENETRESET, "network dropped connection on reset"),
    QV_WSA(WSAECONNABORTED, "software caused connection abort"),
    QV_WSA(WSAECONNRESET, "connection reset by peer"),
    QV_WSA(WSAENOBUFS, "no buffer space available"),
    QV_WSA(WSAEISCONN, "socket is already connected"),
    QV_WSA(WSAENOTCONN, "socket is not connected"),
    QV_WSA(WSAESHUTDOWN, "cannot send after socket shutdown"),
    QV_WSA(WSAETOOMANYREFS, "too many references"),
    QV_WSA(WSAETIMEDOUT, "connection timed out"),
    QV_WSA(WSAECONNREFUSED, "connection refused"),
    QV_WSA(WSAELOOP, "cannot translate name"),
    QV_WSA(WSAENAMETOOLONG, "name too long"),
    QV_WSA(WSAEHOSTDOWN, "host is down"),
    QV_WSA(WSAEHOSTUNREACH, "no route to host"),
    QV_WSA(WSAENOTEMPTY, "directory not empty"),
    QV_WSA(WSAEPROCLIM, "too many processes"),
    QV_WSA(WSAEUSERS, "user quota exceeded"),
    QV_WSA(WSAEDQUOT, "disk quota exceeded"),
    QV_WSA(WSAESTALE, "stale file handle reference"),
    QV_WSA(WSAEREMOTE, "item is remote"),
    QV_WSA(WSASYSNOTREADY, "network subsystem is unavailable"),
    QV_WSA(WSAVERNOTSUPPORTED, "Winsock version out of range"),
    QV_WSA(WSANOTINITIALISED, "Winsock not yet initialised"),
    QV_WSA(WSAEDISCON, "graceful shutdown in progress"),
    QV_WSA(WSATYPE_NOT_FOUND, "class type not found"),
    QV_WSA(WSAHOST_NOT_FOUND, "host not found"),
    QV_WSA(WSATRY_AGAIN, "nonauthoritative host not found"),
    QV_WSA(WSANO_RECOVERY, "this is a nonrecoverable error"),
    QV_WSA(WSANO_DATA, "valid name, no data record of requested type"),
};

#undef QV_WSA

static_assert(std::is_sorted(std::begin(entries), std::end(entries),
                             [](const Entry& a, const Entry& b) { return a.code < b.code; }));

}  // namespace

std::optional<std::string> winsock_error_name(int code) {
    const auto* found = std::lower_bound(std::begin(entries), std::end(entries), code,
                                         [](const Entry& entry, int wanted) { return entry.code < wanted; });
    if (found == std::end(entries) || found->code != code) return std::nullopt;
    return std::string(found->text);
}

}  // namespace qv::win
