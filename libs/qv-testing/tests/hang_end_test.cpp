// A fixture's bounded wait that gives up ends the program as a hang, in the
// crash rule's line (scripts/lib/crash-lines.txt) that names what it waited
// for, not as a failed test, which a second run could forgive.
#include <gtest/gtest.h>

#include "qv/testing/test_watchdog.hpp"

TEST(HangEnd, NamesWhatItWaitedForInTheCrashRulesLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(qv::testing::end_as_hang("the test's task did not finish within 60 s"),
                 "\\[crash\\] hang: the test's task did not finish within 60 s");
}
