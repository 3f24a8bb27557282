// The console's variables across the elevated restart: what the relaunch
// puts on the elevated copy's command line, which handovers a start refuses,
// and the copy's environment once it has taken one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "qv/core/files.hpp"
#include "qv/testing/environment.hpp"
#include "system/relaunch_environment.hpp"

namespace qv::host {
namespace {

using ::testing::HasSubstr;

// Every handed variable restored after the test, whatever it set.
struct HandedVariablesKept {
    std::vector<std::unique_ptr<qv::testing::ScopedEnv>> kept;
    HandedVariablesKept() {
        for (const std::string_view name : handed_variables) {
            kept.push_back(std::make_unique<qv::testing::ScopedEnv>(std::string(name), std::nullopt));
        }
    }
};

TEST(RelaunchEnvironment, TheRelaunchArgumentsCarryTheHandoverFirstAndTakeoverLast) {
    const HandedEnvironment environment{{"QV_ENCODER", "openh264"}};
    const std::string handed = encode_handed_environment(environment);
    struct Case {
        Args given;
        Args relaunched;
    };
    const Case cases[] = {
        {{}, {"--relaunch-environment", handed, "--takeover"}},
        {{"--takeover", "--fps", "30", "--takeover"}, {"--relaunch-environment", handed, "--fps", "30", "--takeover"}},
        // A copy that relaunches again hands over what it has now, once.
        {{"--relaunch-environment", "QV_LOG=6f6666", "--listen", "5000", "--takeover"},
         {"--relaunch-environment", handed, "--listen", "5000", "--takeover"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(elevated_relaunch_args(c.given, environment), c.relaunched) << ::testing::PrintToString(c.given);
    }
    EXPECT_EQ(elevated_relaunch_args(Args{}, {}), (Args{"--relaunch-environment", "", "--takeover"}))
        << "nothing set is handed over too: the copy then clears what its stored environment sets";
}

TEST(RelaunchEnvironment, ValuesSurviveTheEncodingWhateverTheyHold) {
    const HandedEnvironment environment{
        {"QV_ENC_LOG", "C:\\My Logs\\enc \"1\".txt\\"},
        {"QV_LOG", "qv_net=debug,info"},
        {"QV_SIGNAL", "信令.example:47900"},
        {"QV_FORCE_RELAY", ""},
    };
    const std::string text = encode_handed_environment(environment);
    EXPECT_EQ(text.find_first_of(" \t\"\\"), std::string::npos) << text;
    EXPECT_THAT(text, HasSubstr("QV_FORCE_RELAY=,"));
    EXPECT_EQ(decode_handed_environment(text), environment);
    EXPECT_EQ(encode_handed_environment({}), "");
    EXPECT_EQ(decode_handed_environment(""), HandedEnvironment{});
}

TEST(RelaunchEnvironment, HandoversThatDoNotReadAreRefused) {
    const std::string_view refused[] = {
        "PATH=433a5c",               // only the host's own variables
        "QV_PASSWORD=6b336d397832",  // the viewer's: never handed
        "QV_LOG",                    // no "="
        "QV_LOG=6f6",                // half a byte
        "QV_LOG=6F6666",             // not as the relaunch writes it
        "QV_LOG=zz",                 // not hexadecimal
        "QV_LOG=ff",                 // not UTF-8
        "QV_LOG=6f0066",             // a NUL, which would cut the value
        "QV_LOG=6f6600",
        "QV_LOG=6f6666,QV_LOG=6f6666",  // twice
        "QV_LOG=6f6666,",               // cut after a comma
        ",QV_LOG=6f6666",
    };
    for (const std::string_view text : refused) EXPECT_FALSE(decode_handed_environment(text)) << text;
}

TEST(RelaunchEnvironment, OnlyAnElevatedStartWithTheHandoverWhereTheRelaunchPutsItTakesIt) {
    int asked = 0;
    bool elevated = true;
    const auto is_elevated = [&] {
        ++asked;
        return elevated;
    };

    const auto plain = take_handover(Args{"qv-host.exe", "--listen", "5000"}, is_elevated);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->args, (Args{"qv-host.exe", "--listen", "5000"}));
    EXPECT_FALSE(plain->environment);
    EXPECT_EQ(asked, 0) << "a start without the option does not ask about elevation";

    const auto taken = take_handover(
        Args{"qv-host.exe", "--relaunch-environment", "QV_ENCODER=6f70656e68323634", "--listen", "5000", "--takeover"},
        is_elevated);
    ASSERT_TRUE(taken) << taken.error().display();
    EXPECT_EQ(taken->args, (Args{"qv-host.exe", "--listen", "5000", "--takeover"}));
    EXPECT_EQ(taken->environment, (HandedEnvironment{{"QV_ENCODER", "openh264"}}));

    struct Case {
        Args args;
        bool elevated;
        std::string why;
    };
    const Case cases[] = {
        {{"qv-host.exe", "--relaunch-environment", "", "--takeover"}, false, "这个进程没有管理员权限"},
        {{"qv-host.exe", "--relaunch-environment", ""}, true, "不在提权重启给出的位置上"},
        {{"qv-host.exe", "--relaunch-environment", "", "--fps", "30"}, true, "不在提权重启给出的位置上"},
        {{"qv-host.exe", "--fps", "--relaunch-environment", "", "--takeover"}, true, "不在提权重启给出的位置上"},
        {{"qv-host.exe", "--relaunch-environment", "", "--relaunch-environment", "--takeover"},
         true,
         "不在提权重启给出的位置上"},
        {{"qv-host.exe", "--relaunch-environment", "PATH=43", "--takeover"}, true, "「PATH」不是交接的变量"},
    };
    for (const Case& c : cases) {
        elevated = c.elevated;
        const auto refused = take_handover(c.args, is_elevated);
        ASSERT_FALSE(refused) << ::testing::PrintToString(c.args);
        EXPECT_EQ(refused.error().display(),
                  "--relaunch-environment 只由被控端提权重启时自己加上，不能手动给出: " + c.why);
    }
}

// The relaunch reads this process's variables; the elevated copy, started
// with the user's stored environment instead, ends up with exactly those.
TEST(RelaunchEnvironment, TheElevatedCopySeesWhatTheFirstStartSaw) {
    const HandedVariablesKept kept;
    qv::testing::set_env("QV_ENCODER", "openh264");
    qv::testing::set_env("QV_LOG", "debug");
    qv::testing::set_env("QV_ENC_LOG", "C:\\My Logs\\enc.txt");
    const Args relaunched = elevated_relaunch_args(Args{"--no-skip"}, environment_to_hand_over());

    // The stored environment: one of them missing, another differing, and
    // one set that the console had removed.
    qv::testing::set_env("QV_ENCODER", std::nullopt);
    qv::testing::set_env("QV_LOG", "warn");
    qv::testing::set_env("QV_FORCE_RELAY", "1");

    Args args = relaunched;
    args.insert(args.begin(), "qv-host.exe");
    const auto taken = take_handover(std::move(args), [] { return true; });
    ASSERT_TRUE(taken) << taken.error().display();
    EXPECT_EQ(taken->args, (Args{"qv-host.exe", "--no-skip", "--takeover"}));
    ASSERT_TRUE(taken->environment);
    apply_handed_environment(*taken->environment);
    EXPECT_EQ(env_var("QV_ENCODER"), "openh264");
    EXPECT_EQ(env_var("QV_LOG"), "debug");
    EXPECT_EQ(env_var("QV_ENC_LOG"), "C:\\My Logs\\enc.txt");
    EXPECT_EQ(env_var("QV_FORCE_RELAY"), std::nullopt);
}

}  // namespace
}  // namespace qv::host
