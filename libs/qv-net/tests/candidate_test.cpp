/*
 * Checks how connection candidates are built, ranked, sorted, split and parsed, and how local
 * addresses are chosen for them. Most tests pass in fixed addresses and STUN answers, built with
 * addresses() and answer(), and compare whole lists, so the order of the result counts as much as
 * its content. The progress lines are compared as exact text. Only the ends of the last two tests'
 * subjects, the broadcast list and the address list, are read from the machine itself, and there
 * just what holds on every system is checked.
 */
#include <gtest/gtest.h>

#include "qv/net/candidate.hpp"
#include "qv/net/gather.hpp"
#include "qv/net/local_addresses.hpp"

namespace qv::net {
namespace {

using asio::ip::make_address;

TEST(CandidatePriority, TableOfKindsAndAddresses) {
    struct Row {
        CandidateKind kind;
        const char* ip;
        std::uint32_t prio;
    };
    const Row rows[] = {
        {CandidateKind::host, "2001:db8::1", 2130706431},  {CandidateKind::host, "192.168.1.20", 2129289471},
        {CandidateKind::host, "127.0.0.1", 2129289471},    {CandidateKind::host, "172.31.0.1", 2129289471},
        {CandidateKind::host, "169.254.3.4", 2129289471},  {CandidateKind::host, "172.32.0.1", 0x7EC350FF},
        {CandidateKind::srflx, "10.1.2.3", 1693081855},    {CandidateKind::srflx, "203.0.113.7", 1690521855},
        {CandidateKind::relay, "203.0.113.7", 0x00C350FF}, {CandidateKind::prflx, "fe80::1", 0x6EFFFFFF},
    };
    for (const auto& row : rows) {
        const auto candidate = make_candidate(row.kind, make_address(row.ip), 4000);
        EXPECT_EQ(candidate.prio, row.prio) << row.ip;
        EXPECT_EQ(candidate.addr, row.ip);
        EXPECT_EQ(candidate.port, 4000);
    }
    EXPECT_EQ(make_candidate(CandidateKind::srflx, make_address("1.2.3.4"), 1).kind, "srflx");
    // The TCP constants equal the UDP values for a private host address and for a public reflexive
    // one, so both transports rank alike.
    EXPECT_EQ(tcp_host_priority, 2129289471u);
    EXPECT_EQ(tcp_srflx_priority, 1690521855u);
}

TEST(CandidateList, SortIsStableAndDropsOnlyNeighbouringDuplicates) {
    const std::vector<Candidate> input = {
        {"srflx", "1.2.3.4", 5, 10}, {"host", "10.0.0.1", 5, 20}, {"host", "10.0.0.1", 5, 20},
        {"host", "10.0.0.2", 5, 20}, {"x", "1.2.3.4", 5, 10},     {"host", "10.0.0.1", 6, 20},
    };
    const std::vector<Candidate> expected = {
        {"host", "10.0.0.1", 5, 20},
        {"host", "10.0.0.2", 5, 20},
        {"host", "10.0.0.1", 6, 20},
        {"srflx", "1.2.3.4", 5, 10},
    };
    EXPECT_EQ(sort_dedup_candidates(input), expected);
}

TEST(CandidateList, SplitByTcpPrefix) {
    // The ports number the entries, so the checks below can read the order from them. The prefix
    // is "tcp" without a dash: plain "tcp" counts as TCP, while "tc" falls to UDP like any other
    // kind. Both halves keep the input order.
    const std::vector<Candidate> input = {
        {"tcp-host", "10.0.0.1", 1, 0}, {"host", "10.0.0.1", 2, 0},     {"tc", "10.0.0.1", 3, 0},
        {"tcp", "10.0.0.1", 4, 0},      {"tcp-srflx", "1.2.3.4", 5, 0}, {"srflx", "1.2.3.4", 6, 0},
    };
    const auto split = split_candidates(input);
    ASSERT_EQ(split.tcp.size(), 3u);
    EXPECT_EQ(split.tcp[0].port, 1);
    EXPECT_EQ(split.tcp[1].port, 4);
    EXPECT_EQ(split.tcp[2].port, 5);
    ASSERT_EQ(split.udp.size(), 3u);
    EXPECT_EQ(split.udp[0].port, 2);
    EXPECT_EQ(split.udp[1].port, 3);
    EXPECT_EQ(split.udp[2].port, 6);
}

TEST(CandidateAddress, OnlyCompleteAddressesParseOnEveryPlatform) {
    // What the text must read as; "" where it must be refused. The system's
    // own parsers disagree on several of these (Windows reads "10.1" as
    // 10.0.0.1 and takes "[::1]"), so a peer's text would aim a punch at a
    // different address depending on the platform.
    const std::pair<const char*, const char*> table[] = {
        {"192.168.5.7", "192.168.5.7"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"192.168.1", ""},
        {"10.1", ""},
        {"1.2.3.4.5", ""},
        {"256.1.1.1", ""},
        {"01.2.3.4", ""},
        {"0x7f.0.0.1", ""},
        {" 1.2.3.4", ""},
        {"1.2.3.4 ", ""},
        {"1.2.3.4:80", ""},
        {"1.2.3.", ""},
        {"1..3.4", ""},
        {"", ""},
        {"example.org", ""},
        {"::1", "::1"},
        {"2001:db8::7", "2001:db8::7"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"::ffff:1.2.3", ""},
        {"[::1]", ""},
        {"fe80::1%1", ""},
        {"fe80::1%eth0", ""},
        {"2001:db8::7 ", ""},
        {"1.2.3.4::", ""},
        {"2001:db8::g", ""},
    };
    for (const auto& [text, expected] : table) {
        const auto parsed = parse_candidate_address(text);
        EXPECT_EQ(parsed ? parsed->to_string() : std::string(), expected) << '"' << text << '"';
        const auto v4 = parse_candidate_ipv4(text);
        const bool expected_v4 = *expected != '\0' && std::string_view(expected).find(':') == std::string_view::npos;
        EXPECT_EQ(v4.has_value(), expected_v4) << '"' << text << '"';
    }
}

// make_address throws on text it cannot parse, so a typing error in a test's list fails that test
// at once.
std::vector<asio::ip::address> addresses(std::initializer_list<const char*> texts) {
    std::vector<asio::ip::address> list;
    for (const char* text : texts) list.push_back(make_address(text));
    return list;
}

// The mapped endpoint and the round trip time; the default of 12 ms is the 12 that shows up in the
// progress line.
StunResponse answer(const char* ip, std::uint16_t port, int rtt_ms = 12) {
    return {asio::ip::udp::endpoint(make_address(ip), port), std::chrono::milliseconds(rtt_ms)};
}

TEST(UdpCandidates, PrivateLoopbackThenServerReflexive) {
    const auto own = addresses({"192.168.1.20", "10.0.0.5", "8.8.4.4", "fe80::1", "fd00::5", "127.0.0.1"});
    const auto gathering = udp_candidates_from(own, 50000, {answer("203.0.113.7", 40001)}, 4);
    const std::vector<Candidate> expected = {
        {"host", "10.0.0.5", 50000, 2129289471},
        {"host", "192.168.1.20", 50000, 2129289471},
        {"host", "127.0.0.1", 50000, 2129289471},
        {"srflx", "203.0.113.7", 40001, 1690521855},
    };
    EXPECT_EQ(gathering.result.candidates, expected);
    ASSERT_TRUE(gathering.result.public_ipv4);
    EXPECT_EQ(gathering.result.public_ipv4->to_string(), "203.0.113.7");
    // Of 4 servers asked one answered, and the line counts the answers.
    EXPECT_EQ(gathering.progress_line, "  STUN 映射：203.0.113.7:40001（12；1 个服务器响应）");
}

TEST(UdpCandidates, GlobalIpv6FirstPortZeroSkippedPrivateMappingKept) {
    const auto own = addresses({"fe80::2", "2001:db8::7", "2001:db8::8", "192.168.1.20"});
    // The answer with port 0 gives no mapping, so the second one is used, but it still counts
    // among the 2 responses in the progress line.
    const auto gathering = udp_candidates_from(own, 7, {answer("198.51.100.1", 0), answer("192.168.1.20", 7, 3)}, 2);
    // Only the first global IPv6 address is offered. The reflexive entry repeats the address and
    // port of a host entry yet stays, because loopback stands between them after sorting and only
    // neighbours are compared.
    const std::vector<Candidate> expected = {
        {"host", "2001:db8::7", 7, 2130706431},
        {"host", "192.168.1.20", 7, 2129289471},
        {"host", "127.0.0.1", 7, 2129289471},
        {"srflx", "192.168.1.20", 7, 1693081855},
    };
    EXPECT_EQ(gathering.result.candidates, expected);
    EXPECT_EQ(gathering.progress_line, "  STUN 映射：192.168.1.20:7（3；2 个服务器响应）");
}

TEST(UdpCandidates, NoAnswerNoPublicAddress) {
    // An answer with port 0 alone is as good as none: the line then names the 3 servers asked.
    // Loopback is offered even without any local address.
    const auto gathering = udp_candidates_from({}, 9, {answer("198.51.100.1", 0)}, 3);
    const std::vector<Candidate> expected = {{"host", "127.0.0.1", 9, 2129289471}};
    EXPECT_EQ(gathering.result.candidates, expected);
    EXPECT_FALSE(gathering.result.public_ipv4);
    EXPECT_EQ(gathering.progress_line, "  STUN 无响应（3 个服务器）—— 跨 NAT 可能不通，同网段/回环仍可");

    // An IPv6 mapping is reported, in brackets, but does not fill public_ipv4.
    const auto v6_mapping = udp_candidates_from({}, 9, {answer("2001:db8::9", 1234, 0)}, 1);
    EXPECT_FALSE(v6_mapping.result.public_ipv4);
    EXPECT_EQ(v6_mapping.progress_line, "  STUN 映射：[2001:db8::9]:1234（0；1 个服务器响应）");
}

TEST(TcpCandidates, PortsWithinAddressesAfterPublic) {
    const std::uint16_t ports[] = {48220, 48221};
    const std::vector<asio::ip::address_v4> own = {asio::ip::make_address_v4("10.0.0.5"),
                                                   asio::ip::make_address_v4("192.168.1.20")};
    // All ports of one address come before the next address.
    const std::vector<Candidate> expected = {
        {"tcp-host", "10.0.0.5", 48220, 2129289471},
        {"tcp-host", "10.0.0.5", 48221, 2129289471},
        {"tcp-host", "192.168.1.20", 48220, 2129289471},
        {"tcp-host", "192.168.1.20", 48221, 2129289471},
    };
    EXPECT_EQ(tcp_candidates_from(std::nullopt, ports, own), expected);

    // The public entries come first although their priority is lower, so this list is not sorted
    // by priority. Two ports on one public and two own addresses make 6 entries.
    const auto with_public = tcp_candidates_from(asio::ip::make_address_v4("203.0.113.7"), ports, own);
    ASSERT_EQ(with_public.size(), 6u);
    EXPECT_EQ(with_public[0], (Candidate{"tcp-srflx", "203.0.113.7", 48220, 1690521855}));
    EXPECT_EQ(with_public[1], (Candidate{"tcp-srflx", "203.0.113.7", 48221, 1690521855}));
}

TEST(LocalAddresses, PrivateFilterAndGlobalIpv6) {
    const auto own = addresses({"192.168.1.20", "10.0.0.5", "127.0.0.1", "169.254.1.1", "172.16.0.1", "172.32.0.1",
                                "10.0.0.5", "fd00::1", "fe80::1", "3fff::1", "2001:db8::2"});
    const auto private_v4 = private_ipv4_among(own);
    ASSERT_EQ(private_v4.size(), 3u);
    EXPECT_EQ(private_v4[0].to_string(), "10.0.0.5");
    EXPECT_EQ(private_v4[1].to_string(), "172.16.0.1");
    EXPECT_EQ(private_v4[2].to_string(), "192.168.1.20");
    // The first match in input order wins, after unique local fd00::1 and link-local fe80::1 are
    // passed over.
    EXPECT_EQ(first_global_ipv6(own)->to_string(), "3fff::1");
    EXPECT_FALSE(first_global_ipv6(addresses({"fd00::1", "fe80::1", "::1"})));
}

TEST(LocalAddresses, DirectedBroadcastSetsEveryHostBit) {
    const struct {
        const char* address;
        unsigned prefix;
        const char* broadcast;  // nullptr: none
    } table[] = {{"192.168.1.20", 24, "192.168.1.255"}, {"10.1.2.3", 8, "10.255.255.255"},
                 {"172.16.5.4", 12, "172.31.255.255"},  {"192.168.1.20", 30, "192.168.1.23"},
                 {"192.168.1.20", 31, nullptr},         {"192.168.1.20", 32, nullptr},
                 {"1.2.3.4", 0, "255.255.255.255"}};
    for (const auto& row : table) {
        const auto broadcast = directed_broadcast(asio::ip::make_address_v4(row.address), row.prefix);
        if (row.broadcast == nullptr) {
            EXPECT_FALSE(broadcast) << row.address << "/" << row.prefix;
        } else {
            ASSERT_TRUE(broadcast) << row.address << "/" << row.prefix;
            EXPECT_EQ(broadcast->to_string(), row.broadcast);
        }
    }
    // The loopback network is up on every system: 127.0.0.1/8.
    const auto own = local_directed_broadcasts();
    EXPECT_NE(std::find(own.begin(), own.end(), asio::ip::make_address_v4("127.255.255.255")), own.end());
}

TEST(LocalAddresses, TheMachineHasItsLoopbackAndNothingElseUnexpected) {
    // The interface list holds the loopback address on every system; no
    // address appears twice.
    const auto own = local_addresses();
    EXPECT_NE(std::find(own.begin(), own.end(), make_address("127.0.0.1")), own.end());
    for (std::size_t i = 0; i < own.size(); ++i) {
        for (std::size_t j = i + 1; j < own.size(); ++j) EXPECT_NE(own[i], own[j]);
    }
}

}  // namespace
}  // namespace qv::net
