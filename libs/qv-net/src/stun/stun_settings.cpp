// The build's STUN endpoints, alone in this file for the same reason as the
// signalling settings (libs/qv-signal/src/client/signal_settings.cpp): a
// program built against other settings differs in this object only.
#include "qv/net/stun.hpp"
#include "stun/stun_settings.hpp"

namespace qv::net {

std::vector<std::string> built_in_stun_endpoints() {
    std::vector<std::string> endpoints;
    std::string_view rest = settings::stun_endpoints;
    while (!rest.empty()) {
        const auto cut = rest.find(';');
        const auto item = rest.substr(0, cut);
        if (!item.empty()) endpoints.emplace_back(item);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return endpoints;
}

}  // namespace qv::net
