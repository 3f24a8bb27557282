// The build's signalling server and pins, alone in this file: the only code
// that reads the generated settings, so that a program built against other
// settings (the test programs pinned to a test certificate) differs from the
// shipped one in this one object and nothing else.
#include "client/signal_settings.hpp"
#include "qv/signal/client.hpp"

namespace qv::signal {

std::optional<SignalServer> built_in_signal_server() {
    if (settings::server.empty()) return std::nullopt;
    SignalServer server{std::string(settings::server), {}};
    std::string_view rest = settings::pins;
    while (!rest.empty()) {
        const auto cut = rest.find(';');
        if (const auto pin = rest.substr(0, cut); !pin.empty()) server.pins.emplace_back(pin);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return server;
}

std::string built_in_signal_address() { return std::string(settings::server); }

}  // namespace qv::signal
