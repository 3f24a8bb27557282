// auth.json as found on disk: a credential read is saved again and reads
// back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "qv/auth/cred.hpp"
#include "scratch_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& folder = qv::fuzz::scratch_folder();
    const auto path = folder.file("auth.json", std::string_view(reinterpret_cast<const char*>(data), size));
    const auto credential = qv::auth::load_credential(path);
    if (!credential) {
        (void)qv::auth::display_cred_error(credential.error());
        (void)qv::auth::cred_error_for_peer(credential.error());
        return 0;
    }
    qv::fuzz::check(credential->has_value(), "a file that exists holds a credential or an error");
    const auto saved_path = folder.path("saved-auth.json");
    qv::fuzz::check(qv::auth::save_credential(saved_path, **credential).has_value(), "a credential read can be saved");
    const auto again = qv::auth::load_credential(saved_path);
    qv::fuzz::check(again.has_value() && *again == *credential, "a saved credential reads as itself");
    return 0;
}
