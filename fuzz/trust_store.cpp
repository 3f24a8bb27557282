// trust.json as found on disk (hand edits, older or newer programs, an editor
// that saved it with a byte-order mark or in UTF-16): whatever reads as a
// store is written back as UTF-8 in the layout that reads as the same store,
// its entries that did not read left out, the keys it does not use kept.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "trust/trust_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::viewer;
    auto store = read_trust_store_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!store) return 0;
    for (const HostEntry& entry : store->hosts) {
        qv::fuzz::check(fingerprint_key(entry.fp) == entry.fp, "a fingerprint read is in its one key form");
    }
    store->skipped.clear();
    const auto again = parse_trust_store(compose_trust_store(*store));
    qv::fuzz::check(again.has_value() && *again == *store, "a written store reads as itself");
    return 0;
}
