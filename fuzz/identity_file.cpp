// identity.json as found on disk (a copy from elsewhere, an old version, a
// hand edit): an identity read is saved again and reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "qv/net/identity.hpp"
#include "scratch_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& folder = qv::fuzz::scratch_folder();
    const auto path = folder.file("identity.json", std::string_view(reinterpret_cast<const char*>(data), size));
    const auto identity = qv::net::parse_identity(path);
    if (!identity) return 0;
    const auto saved_path = folder.path("saved-identity.json");
    qv::fuzz::check(qv::net::save_identity(*identity, saved_path).has_value(), "an identity read can be saved");
    const auto again = qv::net::parse_identity(saved_path);
    qv::fuzz::check(again.has_value() && *again == *identity, "a saved identity reads as itself");
    return 0;
}
