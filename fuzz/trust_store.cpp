// trust.json as found on disk (hand edits, older or newer programs, an editor
// that saved it with a byte-order mark or in UTF-16, a file cut short or
// damaged): every text is read, in one pass of bounded depth, for what it
// still holds. A text the strict reader takes reads alike leniently; whatever
// the store holds is written back as UTF-8 in the layout that reads as the
// same store, the keys it does not use kept; a later version's is never
// written, and a store that did not read whole is marked damaged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "qv/core/json.hpp"
#include "trust/lenient_json.hpp"
#include "trust/trust_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::viewer;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto strict = qv::json::parse_strict(bytes)) {
        qv::fuzz::check(read_json_leniently(bytes) == *strict, "a text the strict reader takes reads alike leniently");
    }
    Stored store = read_trust_store_bytes(bytes);
    for (const HostEntry& entry : store.hosts) {
        qv::fuzz::check(fingerprint_key(entry.fp) == entry.fp, "a fingerprint read is in its one key form");
    }
    if (store.later_version()) return 0;
    // What a rewrite of a damaged store writes: everything that read.
    store.v = trust_store_version;
    store.fault.clear();
    store.damaged.clear();
    const Stored again = parse_trust_store(compose_trust_store(store));
    qv::fuzz::check(!again.is_damaged() && again == store, "a written store reads as itself");
    return 0;
}
