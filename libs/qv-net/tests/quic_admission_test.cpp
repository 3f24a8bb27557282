// The rules by which a server endpoint lets strangers wait: which newcomer is
// admitted, dropped or refused, which network an address counts under, and
// the penalties an address earns by leaving without a proof.
#include <gtest/gtest.h>

#include "quic/quic_admission.hpp"
#include "qv/net/close_codes.hpp"
#include "qv/net/source_penalties.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using detail::Admission;

// Checks the decisions a server endpoint makes about sources that have proved nothing yet, and the
// table that remembers their offences. Tables of cases drive three functions that depend on their
// arguments alone: the verdict for given counts and a given draw, the network an address maps to,
// and whether a close counts against its source. The penalty tests share a fixture whose clock is
// a plain variable, so time passes when a test adds to it and nothing sleeps.
TEST(QuicAdmission, NewcomersAreAdmittedDroppedOrRefusedByWhatWaits) {
    // In order: full at 64 waiting, drops from 48 on at a 30 % chance, two per address, eight per
    // network. The chance climbs in a straight line towards 100 at full: with 56 waiting it is 30
    // + 70 * 8 / 16 = 65 %, with 63 it is 30 + 70 * 15 / 16 = 95.6 %.
    const detail::AdmissionLimits limits{64, 48, 30, 2, 8};
    struct Case {
        const char* what;
        // All that wait, then those from the newcomer's address, then those from its network.
        detail::WaitingCounts counts;
        // When false, the address and network counts do not matter, but a full set still refuses.
        bool per_source;
        // The random number, passed in on a scale of 0 to 100 so that verdicts near a threshold
        // repeat. A draw below the chance means drop.
        double draw;
        Admission expected;
    };
    const Case cases[] = {
        {"an empty set", {0, 0, 0}, true, 0, Admission::admit},
        {"below the drop start, the lowest draw", {47, 1, 7}, true, 0, Admission::admit},
        {"at the drop start, a draw under its chance", {48, 0, 0}, true, 29.9, Admission::drop},
        {"at the drop start, a draw over its chance", {48, 0, 0}, true, 30.1, Admission::admit},
        {"halfway to full, under 65 %", {56, 0, 0}, true, 64.9, Admission::drop},
        {"halfway to full, over 65 %", {56, 0, 0}, true, 65.1, Admission::admit},
        {"one place left, under 95.6 %", {63, 0, 0}, true, 95.5, Admission::drop},
        {"one place left, over 95.6 %", {63, 0, 0}, true, 95.7, Admission::admit},
        {"a full set", {64, 0, 0}, false, 99.9, Admission::refuse},
        {"the address has its two", {3, 2, 2}, true, 99.9, Admission::refuse},
        {"the network has its eight", {10, 0, 8}, true, 99.9, Admission::refuse},
        {"sources not limited on this endpoint", {10, 5, 9}, false, 99.9, Admission::admit},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::admission_for(c.counts, limits, c.per_source, c.draw), c.expected) << c.what;
    }
}

TEST(QuicAdmission, AddressesCountUnderTheirNetwork) {
    const std::pair<const char*, const char*> cases[] = {
        {"203.0.113.77", "203.0.113.0"},  // public IPv4: its /24
        {"8.8.4.4", "8.8.4.0"},
        {"127.0.0.5", "127.0.0.5"},  // loopback, private, link-local: itself
        {"10.20.30.40", "10.20.30.40"},
        {"172.16.9.9", "172.16.9.9"},
        {"172.32.9.9", "172.32.9.0"},  // just outside 172.16.0.0/12
        {"192.168.1.23", "192.168.1.23"},
        {"169.254.7.7", "169.254.7.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},  // public IPv6: its /64
        {"fe80::1:2:3:4", "fe80::1:2:3:4"},  // loopback, unique local, link-local: itself
        {"febf::1", "febf::1"},
        {"fd12:3456::9", "fd12:3456::9"},
        {"::1", "::1"},
        {"fec0::1", "fec0::"},  // just outside fe80::/10
        {"::ffff:203.0.113.77", "203.0.113.0"},  // an IPv4 address in IPv6 form counts as IPv4
        {"::ffff:192.168.1.23", "192.168.1.23"},
    };
    for (const auto& [address, network] : cases) {
        // Both sides are compared as parsed addresses, so the spelling of an IPv6 address in the
        // table does not matter.
        EXPECT_EQ(detail::network_of(asio::ip::make_address(address)), asio::ip::make_address(network)) << address;
    }
}

TEST(QuicAdmission, OnlyTheHostsOwnBusyOrByeCloseIsNotHeldAgainstTheSource) {
    using Kind = CloseReason::Kind;
    // The kind alone does not decide: two local closes with different codes fall on opposite
    // sides, and a peer's own "bye" still counts against it.
    const std::pair<CloseReason, bool> cases[] = {
        {{Kind::Local, close_code_busy, "host busy"}, false},
        {{Kind::Local, close_code_bye, "bye"}, false},
        {{Kind::EndpointClosed, 0, ""}, false},
        {{Kind::Local, close_code_auth_failed, "auth failed"}, true},
        {{Kind::TimedOut, 0, ""}, true},
        {{Kind::TransportError, 0, "connection dropped"}, true},
        {{Kind::HandshakeFailed, 0, "bad certificate"}, true},
        {{Kind::PeerApplication, 0, "bye"}, true},
        {{Kind::PeerTransport, 0x2, "refused"}, true},
    };
    for (const auto& [reason, held] : cases) EXPECT_EQ(detail::ended_against_source(reason), held) << reason.display();
}

class Penalties : public ::testing::Test {
protected:
    // Declared before the table because members are initialised in order and the table's clock
    // reads it.
    SourcePenalties::Clock::time_point now{std::chrono::hours(1)};
    // The 4 is the most addresses the table holds, small enough for a test to overflow it.
    SourcePenalties table{[this] { return now; }, 4};
    const asio::ip::address one = asio::ip::make_address("198.51.100.1");
    const asio::ip::address two = asio::ip::make_address("198.51.100.2");
};

TEST_F(Penalties, GrowOnRepeatUpToTheLongest) {
    EXPECT_EQ(table.remaining(one), std::nullopt);
    // Doubles from 1 s; after 256 s the next step would be 512 s, which is cut to 300 s and stays
    // there.
    const SourcePenalties::Clock::duration expected[] = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s};
    for (const auto penalty : expected) {
        EXPECT_EQ(table.offend(one), penalty);
        EXPECT_EQ(table.remaining(one), penalty);
        // Stops 1 ms short of the end and then lands exactly on it: a penalty is over at its last
        // instant, not one tick later.
        now += penalty - 1ms;
        EXPECT_EQ(table.remaining(one), 1ms);
        now += 1ms;
        EXPECT_EQ(table.remaining(one), std::nullopt) << "over after " << penalty.count();
    }
    EXPECT_EQ(table.remaining(two), std::nullopt) << "one address's penalty is its own";
}

TEST_F(Penalties, AProofForgivesAndAQuietSpellForgets) {
    table.offend(one);
    table.offend(one);
    table.forgive(one);
    EXPECT_EQ(table.remaining(one), std::nullopt);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.offend(one), 1s) << "forgiven: starts over";

    table.offend(one);  // 2 s
    // The memory runs from the end of the penalty, not from the offence. This lands 1 ms before
    // the 2 s record would be forgotten, so the next offence still doubles to 4 s.
    now += 2s + source_penalty_memory - 1ms;
    EXPECT_EQ(table.offend(one), 4s) << "still remembered";
    now += 4s + source_penalty_memory;
    // This lookup is what removes the expired record, so it has to come before the size check.
    EXPECT_EQ(table.remaining(one), std::nullopt);
    EXPECT_EQ(table.size(), 0u) << "a record past its memory goes when looked at";
    EXPECT_EQ(table.offend(one), 1s);
}

TEST_F(Penalties, TheTableKeepsOnlyTheNewestOffenders) {
    std::vector<asio::ip::address> addresses;
    for (int i = 1; i <= 6; ++i) addresses.push_back(asio::ip::make_address("203.0.113." + std::to_string(i)));
    for (const auto& address : addresses) table.offend(address);
    EXPECT_EQ(table.size(), 4u);
    EXPECT_EQ(table.remaining(addresses[0]), std::nullopt) << "the oldest went";
    EXPECT_EQ(table.remaining(addresses[1]), std::nullopt);
    // The clock stands still in this test, so each survivor still has its whole first penalty of 1
    // s left.
    for (int i = 2; i < 6; ++i) EXPECT_EQ(table.remaining(addresses[i]), 1s) << i;
    // An offence again makes an address the newest.
    table.offend(addresses[2]);
    // The full table must give up one record for this. The third address has just moved to the
    // newest place, so the fourth is now the oldest and goes.
    table.offend(one);
    EXPECT_EQ(table.size(), 4u);
    EXPECT_EQ(table.remaining(addresses[2]), 2s);
    EXPECT_EQ(table.remaining(addresses[3]), std::nullopt);
}

}  // namespace
}  // namespace qv::net
