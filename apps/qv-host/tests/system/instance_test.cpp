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

// What creating the mutex returned (a handle or none, and the last error)
// decides whether this host is the instance or another one runs.
TEST(Instance, EachMutexResultDecidesWhetherAnotherHostRuns) {
    constexpr std::uint32_t invalid_handle = 6;  // the name belongs to an object of another kind
    const struct {
        bool got_handle;
        std::uint32_t last_error;
        MutexAnswer answer;
        bool owns;
        bool another_runs;
    } cases[] = {
        {true, 0, MutexAnswer::Created, true, false},
        {true, error_already_exists, MutexAnswer::Exists, false, true},
        // An elevated host's mutex refuses a caller with normal rights: that
        // host runs, and this one must neither start beside it nor ask for
        // elevation to replace it.
        {false, error_access_denied, MutexAnswer::AccessDenied, false, true},
        // No mutex at all: nothing to coordinate with.
        {false, invalid_handle, MutexAnswer::Failed, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "handle " << c.got_handle << ", error " << c.last_error);
        const MutexAnswer answer = mutex_answer(c.got_handle, c.last_error);
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(owns_instance(answer), c.owns);
        EXPECT_EQ(another_host_runs(answer), c.another_runs);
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
