// The counts behind the limits on strangers, with a clock of the test's own,
// and the sort of a connection's first bytes.
#include <gtest/gtest.h>

#include <string_view>

#include "pairing/admission.hpp"
#include "server/first_bytes.hpp"

namespace qv::signal_server::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keys for two unrelated sources, shared by the budget and tally tests below, so a limit reached
// by one can be checked against the other.
const auto a = address_key(asio::ip::make_address("203.0.113.5"));
const auto b = address_key(asio::ip::make_address("198.51.100.5"));

TEST(GuessBudget, BurstThenOneGuessPerRefill) {
    GuessBudget budget(GuessLimits{3, 300s, 100});
    const auto t0 = Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.spend(a, t0)) << i;
    EXPECT_FALSE(budget.has_guess(a, t0));
    // A refused guess must neither cost anything nor restart the wait: the spend at 300 s below
    // still has to succeed after this one at 299 s.
    EXPECT_FALSE(budget.spend(a, t0 + 299s));
    EXPECT_TRUE(budget.has_guess(b, t0)) << "another source has its own budget";
    EXPECT_TRUE(budget.spend(a, t0 + 300s));
    EXPECT_FALSE(budget.has_guess(a, t0 + 300s));
    // Full again after three refills: then it is forgotten.
    EXPECT_TRUE(budget.has_guess(a, t0 + 300s + 900s));
    EXPECT_EQ(budget.tracked(), 0u);
    // The same source counts under one key whatever form its address takes.
    EXPECT_EQ(address_key(asio::ip::make_address("::ffff:203.0.113.5")), a);
}

TEST(GuessBudget, AFullTableGivesNewSourcesNoGuesses) {
    // The last limit leaves room for a single tracked source. Once `a` has spent one of its two
    // guesses it holds that room, so `b` is refused although it has spent nothing.
    GuessBudget budget(GuessLimits{2, 300s, 1});
    const auto t0 = Clock::now();
    EXPECT_TRUE(budget.spend(a, t0));
    EXPECT_FALSE(budget.has_guess(b, t0));
    EXPECT_FALSE(budget.spend(b, t0));
    // Once the tracked source is full again, the room is there.
    EXPECT_TRUE(budget.spend(b, t0 + 600s));
}

TEST(ConnectionTally, PerSourceAndTotalLimits) {
    // In order: three per source, two unspoken per source, four in total, three unspoken in total.
    // The steps below build on each other's counts, so adding or moving one changes what the later
    // ones test.
    ConnectionTally tally(ConnectionLimits{3, 2, 4, 3});
    EXPECT_TRUE(tally.admit(a));
    EXPECT_TRUE(tally.admit(a));
    EXPECT_FALSE(tally.admit(a)) << "two unspoken from one source at most";
    tally.spoke(a);
    EXPECT_TRUE(tally.admit(a));
    EXPECT_FALSE(tally.admit(a)) << "three from one source at most";
    EXPECT_TRUE(tally.admit(b));
    EXPECT_FALSE(tally.admit(b)) << "four in total at most";
    // The flag tells whether the leaving connection had spoken, and so whether the unspoken count
    // drops too. Before these calls there are four connections, three of them unspoken; the first
    // call makes it three and three, the second two and two.
    tally.leave(a, true);
    tally.leave(a, false);
    EXPECT_EQ(tally.total(), 2u);
    EXPECT_EQ(tally.unspoken(), 2u);
    EXPECT_TRUE(tally.admit(b));
    // With `b` admitted again there are three connections, all unspoken. `a` holds just one of
    // them and the total is below four, so the unspoken total alone can refuse here.
    EXPECT_FALSE(tally.admit(a)) << "three unspoken in total at most";
}

TEST(FirstBytes, TellTlsFromTheRelayLineFromStrangers) {
    struct Row {
        std::string_view bytes;
        FirstBytes sorted;
    };
    // One byte settles TLS, since 0x16 opens a handshake record, while 0x15, an alert, is a
    // stranger's. The relay line is settled only by the space after the word: seven matching bytes
    // still need more, and a wrong eighth makes a stranger. Case counts.
    const Row rows[] = {
        {"", FirstBytes::need_more},
        {"\x16", FirstBytes::tls},
        {"\x16\x03\x01", FirstBytes::tls},
        {"Q", FirstBytes::need_more},
        {"QVRELA", FirstBytes::need_more},
        {"QVRELAY", FirstBytes::need_more},
        {"QVRELAY ", FirstBytes::relay},
        {"QVRELAY 0123 host\n", FirstBytes::relay},
        {"QVRELAYX", FirstBytes::stranger},
        {"qvrelay ", FirstBytes::stranger},
        {"GET / HTTP/1.1", FirstBytes::stranger},
        {"\x15", FirstBytes::stranger},
    };
    for (const Row& row : rows) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(row.bytes.data());
        EXPECT_EQ(sort_first_bytes(std::span(bytes, row.bytes.size())), row.sorted) << row.bytes;
    }
}

}  // namespace
}  // namespace qv::signal_server::test
