/*
 * Keeps registrations in a hash map under its own copy of each code; find hands out a copy too, so
 * a caller's entry stays good when hold or release changes the map.
 */
#include "pairing/code_directory.hpp"

namespace qv::signal_server {

std::optional<Registration> InMemoryCodeDirectory::find(std::string_view code) const {
    const auto found = entries_.find(std::string(code));
    if (found == entries_.end()) return std::nullopt;
    return found->second;
}

void InMemoryCodeDirectory::hold(std::string_view code, Registration entry) {
    entries_.insert_or_assign(std::string(code), std::move(entry));
}

void InMemoryCodeDirectory::release(std::string_view code, std::uint64_t holder) {
    const auto found = entries_.find(std::string(code));
    if (found != entries_.end() && found->second.holder == holder) entries_.erase(found);
}

}  // namespace qv::signal_server
