// Datagrams from anyone, under any source address, to the server's STUN port:
// an answer comes only for a Binding request, carries the source's address
// as the clients read it, and is never longer than the request allows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.hpp"
#include "qv/net/stun.hpp"
#include "stun/binding_response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> datagram(data, size);
    const asio::ip::udp::endpoint sources[] = {
        {asio::ip::make_address("203.0.113.7"), 40001},
        {asio::ip::make_address("2001:db8::7"), 40002},
    };
    for (const auto& source : sources) {
        for (const std::size_t growth : {std::size_t{0}, std::size_t{24}}) {
            const auto answer = qv::signal_server::binding_response(datagram, source, growth);
            if (!answer) continue;
            qv::fuzz::check(answer->size <= size + growth, "no answer longer than the request allows");
            const auto read = qv::net::parse_stun_message(answer->view());
            qv::fuzz::check(read && read->type == qv::net::stun_binding_success_type, "a Binding success response");
            qv::fuzz::check(read->mapped == source, "the source's own address");
            qv::fuzz::check(std::equal(read->id.begin(), read->id.end(), data + 8), "the request's transaction id");
        }
    }
    return 0;
}
