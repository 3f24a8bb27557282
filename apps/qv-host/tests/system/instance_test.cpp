// One host per log-on session: what start-up and the take-over decide on each
// answer the system gives for the instance mutex.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "system/instance.hpp"

namespace qv::host {
namespace {

TEST(Instance, EachMutexAnswerDecidesWhetherAnotherHostRuns) {
    const struct {
        MutexAnswer answer;
        bool owns;
        bool another_runs;
    } cases[] = {
        {MutexAnswer::Created, true, false},
        {MutexAnswer::Exists, false, true},
        // An elevated host's mutex refuses a caller with normal rights: that
        // host runs, and this one must neither start beside it nor ask for
        // elevation to replace it.
        {MutexAnswer::AccessDenied, false, true},
        // No mutex at all: nothing to coordinate with.
        {MutexAnswer::Failed, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(owns_instance(c.answer), c.owns) << static_cast<int>(c.answer);
        EXPECT_EQ(another_host_runs(c.answer), c.another_runs) << static_cast<int>(c.answer);
    }
}

// The take-over on scripted answers: each try, each 100 ms round and each
// request to close, in order.
TEST(Instance, TakeOverWaitsForTheRunningHostWhateverItsRights) {
    const struct {
        std::string what;
        std::vector<MutexAnswer> answers;  // the last one repeats
        bool owned;
        std::size_t tries;
        std::size_t close_requests;
    } cases[] = {
        {"alone", {MutexAnswer::Created}, true, 1, 0},
        {"no mutex at all", {MutexAnswer::Failed}, true, 1, 0},
        {"a host that gives up",
         {MutexAnswer::Exists, MutexAnswer::Exists, MutexAnswer::Exists, MutexAnswer::Created},
         true,
         4,
         1},
        {"an elevated host that gives up",
         {MutexAnswer::AccessDenied, MutexAnswer::AccessDenied, MutexAnswer::AccessDenied, MutexAnswer::AccessDenied,
          MutexAnswer::AccessDenied, MutexAnswer::AccessDenied, MutexAnswer::AccessDenied, MutexAnswer::Created},
         true,
         8,
         2},
        {"a host that never gives up", {MutexAnswer::Exists}, false, 301, 60},
        {"an elevated host that never gives up", {MutexAnswer::AccessDenied}, false, 301, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::deque<MutexAnswer> answers(c.answers.begin(), c.answers.end());
        std::vector<std::string> steps;
        const bool owned = take_over({[&] {
                                          steps.push_back("try");
                                          const MutexAnswer answer = answers.front();
                                          if (answers.size() > 1) answers.pop_front();
                                          return answer;
                                      },
                                      [&] { steps.push_back("wait"); }, [&] { steps.push_back("close"); }});
        EXPECT_EQ(owned, c.owned);
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "try"), static_cast<std::ptrdiff_t>(c.tries));
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "close"), static_cast<std::ptrdiff_t>(c.close_requests));
        if (c.tries > 1) {
            // The first request to close follows the first round's try.
            EXPECT_THAT(std::vector<std::string>(steps.begin(), steps.begin() + 3),
                        ::testing::ElementsAre("try", "wait", "try"));
        }
    }
}

}  // namespace
}  // namespace qv::host
