// Relay tokens: random, one relay each, for a limited time, in limited number.
#include <gtest/gtest.h>

#include <set>

#include "relay/relay_tokens.hpp"

namespace qv::signal_server {
namespace {

using namespace std::chrono_literals;
using Claim = RelayTokens::Claim;

struct TestClock {
    RelayTokens::Clock::time_point now{1h};
};

TEST(RelayTokens, AreFreshHexAndGoodForOneHostAndOneViewer) {
    RelayTokens tokens;
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto token = tokens.issue();
        ASSERT_TRUE(token);
        EXPECT_EQ(token->size(), 32u);
        EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
        EXPECT_TRUE(seen.insert(*token).second) << "a token came twice: " << *token;
    }
    const auto token = *tokens.issue();
    EXPECT_EQ(tokens.claim(token, RelayRole::host), Claim::accepted);
    EXPECT_EQ(tokens.claim(token, RelayRole::host), Claim::role_taken);
    EXPECT_EQ(tokens.claim(token, RelayRole::viewer), Claim::accepted);
    EXPECT_EQ(tokens.claim(token, RelayRole::viewer), Claim::unknown) << "a spent token must be forgotten";
    EXPECT_EQ(tokens.claim(token, RelayRole::host), Claim::unknown);
    EXPECT_EQ(tokens.claim("not issued", RelayRole::host), Claim::unknown);
    // Only the whole token counts.
    const auto other = *tokens.issue();
    EXPECT_EQ(tokens.claim(other.substr(0, 31), RelayRole::host), Claim::unknown);
}

TEST(RelayTokens, ExpireAndAreBoundedInNumber) {
    TestClock clock;
    limits::RelayLimits limits;
    limits.token_lifetime = 60s;
    limits.tokens_live = 2;
    RelayTokens tokens(limits, [&clock] { return clock.now; });
    const auto first = *tokens.issue();
    clock.now += 30s;
    const auto second = *tokens.issue();
    EXPECT_FALSE(tokens.issue()) << "the store is full";
    // A spent token keeps its place until it would have expired.
    EXPECT_EQ(tokens.claim(second, RelayRole::host), Claim::accepted);
    EXPECT_EQ(tokens.claim(second, RelayRole::viewer), Claim::accepted);
    EXPECT_FALSE(tokens.issue());

    clock.now += 30s;  // the first is 60 s old
    EXPECT_EQ(tokens.claim(first, RelayRole::host), Claim::unknown);
    EXPECT_EQ(tokens.live(), 1u);
    const auto third = tokens.issue();
    ASSERT_TRUE(third);
    EXPECT_EQ(tokens.claim(*third, RelayRole::viewer), Claim::accepted);
    clock.now += 59s;
    EXPECT_EQ(tokens.claim(*third, RelayRole::host), Claim::accepted) << "still within its minute";
}

}  // namespace
}  // namespace qv::signal_server
