#pragma once
// The host's identity checked against what the user expects: the --pin-fp
// text, and the known-hosts store that tells known hosts from new ones and
// notices when a host reached the same way as before shows another identity.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/output.hpp"
#include "qv/core/error.hpp"
#include "qv/core/files.hpp"
#include "qv/net/identity.hpp"
#include "trust/trust_store.hpp"

namespace qv::viewer {

// Drops spaces, tabs, line breaks, "-" and ":", then needs exactly 64 hex
// digits in either case.
std::optional<net::Fingerprint> parse_fingerprint(std::string_view text);

// "--pin-fp 需要 64 位十六进制指纹…" naming the value as given.
Error pin_fp_error(std::string_view value);

// The age of a previous sighting: "未知" for 0, else seconds, minutes, hours or days ago.
std::string seen_ago(std::uint64_t previous, std::uint64_t now);

// The text printed (and shown with a window) when a host is recorded for the first time.
std::string first_sight_text(const net::Fingerprint& fingerprint);

// How this connection reached the host, for telling a changed identity from a new host.
struct HostRoute {
    std::string code;     // the connection code as typed; empty when none
    std::string address;  // "ip:port" when reached by a direct or LAN address; else empty
};

struct PinSettings {
    fs::path store_path;
    bool strict_identity = false;
    std::uint64_t now = 0;  // Unix seconds
    // The first-sight notice goes into a box its user must close (a run with
    // a window). Without one the printed text is all there is to read, so a
    // new host is never left with its notice pending.
    bool notice_box = false;
};

// Damaged: the store did not read whole (or is a later version's) and no
// pin that did read vouches for the host.
enum class Sighting { Known, New, Changed, Unreadable, Damaged, StoreFailed };

// What the store says of the answering host before anything is recorded.
struct HostSighting {
    Sighting sighting = Sighting::New;  // Known, New, Changed, Unreadable or Damaged
    // Changed: the entry the dialled code or address was recorded under.
    std::optional<HostEntry> before;
    // Unreadable: why the store could not be read, so that nothing tells
    // this host from a stranger or an impostor.
    std::optional<Error> unreadable;
    // What did not read of the store (also beside Changed); empty when it all did.
    std::string damage;
    bool later_version = false;  // the store is a later viewer's
};

// The known hosts, read before the host is reached: the host's limits for
// the authentication exchange run from the connection, and the time a large
// store takes to read must never be counted there. Notes on a store set
// aside go to standard error.
Result<Stored> read_known_hosts(const PinSettings& settings, const ViewerOutput& out);

// Prints the fingerprint line and looks the host up in what
// read_known_hosts gave for the store at `store_path`. The route decides
// first: when the code or the address dialled was last recorded under
// another fingerprint, the identity changed, whatever else the store holds
// (the answering host may well be known under another code or address). A
// store that could not be read is never taken for an empty one: the host is
// Unreadable. Nor is one that did not read whole: a host no pin that read
// vouches for is Damaged, as it is in a later viewer's store, whose entries
// this viewer cannot vouch for at all.
HostSighting look_up_host(const net::Fingerprint& fingerprint, const HostRoute& route, const Result<Stored>& known,
                          const fs::path& store_path, const ViewerOutput& out);

// Strict mode's refusal of a host the store does not know.
Error stranger_refusal(const net::Fingerprint& fingerprint);

// Caption of the box that asks about a changed identity.
inline constexpr std::string_view changed_identity_caption = "被控端的身份指纹变了";

// The box's question: both fingerprints, and what going on and cancelling do.
std::string changed_identity_question(const net::Fingerprint& fingerprint, const HostEntry& before,
                                      const HostRoute& route);

// The refusal of a changed identity nobody accepted, saying `why` and how to
// accept it on purpose (--pin-fp with the new fingerprint).
Error changed_identity_refusal(const net::Fingerprint& fingerprint, const HostEntry& before, const HostRoute& route,
                               std::string_view why);

// Caption of the box that asks about a host the unreadable store cannot vouch for.
inline constexpr std::string_view unreadable_store_caption = "读不出已知被控端列表";

// That box's question: the cause, the fingerprint to compare, and what going
// on and cancelling do.
std::string unreadable_store_question(const net::Fingerprint& fingerprint, const Error& cause);

// The refusal of such a host nobody accepted, naming the cause, `why` and
// how to accept it on purpose (--pin-fp with its fingerprint).
Error unreadable_store_refusal(const net::Fingerprint& fingerprint, const Error& cause, std::string_view why);

// Caption of the box that asks about a host a later viewer's store cannot vouch for.
inline constexpr std::string_view later_store_caption = "已知被控端列表是新版本程序的";

// The box that asks about a host the damaged (or later) store does not
// vouch for: what did not read, the fingerprint to compare, and what going
// on and cancelling do. For a damaged store it is the first-connection box.
std::string damaged_store_question(const net::Fingerprint& fingerprint, const HostSighting& sighting);

// The refusal of such a host nobody accepted: what did not read, `why`, and
// what to do (confirm it once in a box, --pin-fp; --trust-file beside a
// later viewer's store).
Error damaged_store_refusal(const net::Fingerprint& fingerprint, const HostSighting& sighting, std::string_view why);

// An identity the store cannot vouch for (Changed, Unreadable or Damaged)
// goes on only as the user accepts it; what the session says about it.
struct IdentityDoubt {
    std::string_view caption;
    std::string question;
    std::string_view no_window;  // why it is refused without a window
    std::string_view rerun;      // why it is refused on a reconnection
    std::string_view cancelled;  // the session's error when the user cancels
    std::string_view settled;    // opens the line printed when a pin or this run already accepted it
};
IdentityDoubt identity_doubt(const net::Fingerprint& fingerprint, const HostSighting& sighting, const HostRoute& route);
// The refusal of a doubted identity nobody accepted.
Error identity_refusal(const net::Fingerprint& fingerprint, const HostSighting& sighting, const HostRoute& route,
                       std::string_view why);

struct PinReport {
    Sighting sighting = Sighting::New;
    // With a window the user must read this before the session goes on:
    // the first-sight text for New (saying so when the store was set aside,
    // or why a new host could not be remembered), and for a Known host whose
    // notice was taken down before its user closed it; else empty.
    std::string box_text;
};

// Records the connection of a host whose identity was accepted and prints
// what the user needs to know, as one change of the store against other
// viewers. With `settings.notice_box` a new host's notice stays pending
// until notice_closed; an identity the user accepted in a box (Changed,
// Unreadable or Damaged) owes no first-sight notice. A damaged store is
// rewritten (every pin that read kept, the file copied aside) only as
// `damaged` allows: once the user accepted the host in a box that named the
// damage. Store failures are reported on standard error and never end the
// session; a new host that could not be recorded still gets its notice
// (StoreFailed with a box text).
PinReport record_host(const net::Fingerprint& fingerprint, const HostRoute& route, const HostSighting& sighting,
                      const PinSettings& settings, DamagedStore damaged, const ViewerOutput& out);

// The user closed the first-sight notice of this host: later connections
// recognise it. A store failure is reported on standard error.
void notice_closed(const net::Fingerprint& fingerprint, const PinSettings& settings, const ViewerOutput& out);

}  // namespace qv::viewer
