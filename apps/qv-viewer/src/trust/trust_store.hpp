#pragma once
// The known-hosts store trust.json: every host whose identity the viewer has
// accepted, so that it is recognised next time and strangers can be refused.
// Nothing is kept in memory between operations; each lookup reads the file
// anew and each change rewrites it whole.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/core/error.hpp"
#include "qv/core/files.hpp"
#include "qv/core/json.hpp"

namespace qv::viewer {

// One known host, looked up by `fp` (64 lower-case hexadecimal digits).
struct HostEntry {
    std::string fp;
    std::uint64_t first_seen = 0;  // Unix seconds
    std::uint64_t last_seen = 0;   // Unix seconds
    std::uint32_t connects = 0;    // stops at its maximum
    std::string last_code;         // empty when no connection had a code
    // The "ip:port" last reached directly, empty when none; written only when
    // set, so the stores of hosts reached by code keep their layout.
    std::string last_addr;
    // The first-connection notice went up in a box that its user has not
    // closed (it was taken down when the host let go, or the viewer ended
    // first), so the next connection shows it again. Written only when set:
    // absent, as in the files of older viewers, it means the user has seen
    // it; an older viewer ignores the key.
    bool notice_pending = false;
    // Keys this version does not use (a user's "note", a later viewer's
    // field), written back after the known ones; null when there are none.
    json::Json unknown;

    bool operator==(const HostEntry&) const = default;
};

// An entry of the file that did not read whole.
struct DamagedEntry {
    std::size_t position = 0;  // 1 for the first entry
    std::string fp;            // its fingerprint as written, when that much read
    std::string why;
    // Its fingerprint read: it still counts, with every other field that read.
    bool kept = false;

    bool operator==(const DamagedEntry&) const = default;
};

// The whole file, as far as it reads.
struct Stored {
    std::uint64_t v = 1;           // any number: one past this viewer's is a later version, never rewritten
    std::vector<HostEntry> hosts;  // in the order they were first recorded
    json::Json unknown;            // the store's own unknown keys, as in HostEntry
    // Why the text as a whole does not read; empty when it does.
    std::string fault;
    std::vector<DamagedEntry> damaged;

    // Written by a later viewer, in whatever shape: this one cannot tell what
    // its entries mean, and never changes it.
    bool later_version() const;
    // Something of it did not read (the text, an entry, its version): it may
    // have held pins that are not among `hosts`.
    bool is_damaged() const;

    bool operator==(const Stored&) const = default;
};

inline constexpr std::uint8_t trust_store_version = 1;

// How long a change of the store waits for another viewer's change to end.
inline constexpr std::chrono::seconds trust_lock_patience{5};

// Where the store's notes about a damaged or foreign file go (standard error
// in the program, a recorder in tests).
using NoteWriter = std::function<void(std::string_view line)>;

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string fingerprint_hex(std::span<const std::uint8_t, 32> fingerprint);

// The fingerprint a text names in the form fingerprint_hex writes: spaces,
// tabs, line breaks, "-" and ":" dropped, hex digits of either case, exactly
// 64 of them; nothing for any other text. Every form a user or a program
// writes (fingerprint_text's groups, upper case, byte pairs) is one key.
std::optional<std::string> fingerprint_key(std::string_view text);

// trust.json beside the credential file, in the programs' common folder.
fs::path default_trust_path();

// Reads the file's text: keys in any order, unknown keys kept aside,
// records also as arrays of their values with missing trailing values taking
// their defaults. Nothing that was written there is lost for the look-ups: an
// entry that does not read whole (a field of the wrong type or too wide) still
// counts with its fingerprint and every field that did read; one without a
// readable fingerprint identifies nobody and is named. A text that is no JSON
// (a comma too many, a key given twice, a cut) is read leniently for the
// entries it holds, and `fault` says why it did not parse; a version that is no
// whole number, or 0, is damage too. A later version is read in whatever shape
// for the fingerprints and routes it names.
Stored parse_trust_store(std::string_view text);

// The store in the bytes of a file: the text read in what its byte-order mark
// names (UTF-8 with or without one, UTF-16 with one, as Notepad saves it),
// then parsed. Bytes that are no text are as damaged as text that does not
// parse, and read the same way for what they still hold.
Stored read_trust_store_bytes(std::string_view bytes);

// What is wrong with a damaged or later store at `path`, for notes, boxes and
// refusals: "被控端列表 … 无法解析（…）", "… 有 2 条记录读不出", "… 是格式版本 2（本程序支持 1）".
std::string store_damage_text(const fs::path& path, const Stored& store);

// The exact layout every save produces, ending in a line break.
std::string compose_trust_store(const Stored& store);

// The lock file beside the store that every change holds (`trust.json.lock`).
fs::path trust_lock_path(const fs::path& store);

// The store at `path`; an empty one when there is no file. Whatever did not
// read is noted (which, why) and marked in the store; reading changes
// nothing. An error means only that the file is there but cannot be read (a
// folder in its place, no permission).
Result<Stored> load_trust_store(const fs::path& path, const NoteWriter& note);
// The same, with the notes on standard error.
Result<Stored> load_trust_store(const fs::path& path);

// Rewrites the whole file in one replacing step through a temporary file whose
// name is unique to the call, so concurrent saves never write into each
// other's bytes; a failed save leaves the old store as it was. Without the
// lock: a change goes through change_trust_store.
Result<void> save_trust_store(const fs::path& path, const Stored& store);

// What a change did to a file it could not write back as it was.
struct StoreChange {
    // The copy of the damaged file kept before it was rewritten; empty when
    // none was needed.
    fs::path set_aside;
};

// Whether a change may rewrite a damaged store. Its rewrite keeps every pin
// that still read, but what did not read is then known only to the copy: the
// next look-up would take a host it named for a new one. So a damaged store
// is rewritten only once its user was shown the damage and accepted a host
// all the same; otherwise it is left for the next look-up to name again.
enum class DamagedStore { leave, rewrite };

// Reads, changes and writes the store as one step against other viewers: the
// store's lock is held from the read to the write (waiting at most
// trust_lock_patience for it), so no change of another viewer is lost.
// `change` says whether it changed anything; nothing is written otherwise.
// A damaged file is rewritten (as `damaged` allows) from everything that read
// of it, after a copy of it is kept aside, earlier copies of that name kept
// under numbered ones, and noted once the rewrite is done. A rewrite that
// fails leaves the file as it was, and its error names the copy. A later
// version's file, which this viewer cannot write without losing what it
// means, is an error and left as it is, byte for byte.
Result<StoreChange> change_trust_store(const fs::path& path, const NoteWriter& note, DamagedStore damaged,
                                       const std::function<bool(Stored& store)>& change);

// The entry whose `fp` equals `fp` exactly, or nothing.
HostEntry* find_host(Stored& store, std::string_view fp);

// Counts one more connection of the host `fp` at `now` (Unix seconds):
// updates its entry, or appends a new one when the host is not known yet.
// `code` is the connection code used, empty when there was none; `address`
// the direct address used, empty when the host was reached another way.
void record_connection(Stored& store, std::string_view fp, std::string_view code, std::uint64_t now,
                       std::string_view address = {});

// The system clock in Unix seconds; 0 when it is before 1970.
std::uint64_t trust_clock_now();

}  // namespace qv::viewer
