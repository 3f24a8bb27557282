// The kernel's variables read by the programs' one rule, natively and under Wine.
#include "base/kernel_switches.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "qv/core/files.hpp"
#include "qv/testing/environment.hpp"

namespace {

using qv::testing::ScopedEnv;

TEST(KernelSwitches, AnOffWordSwitchesOffAsUnsetDoes) {
    const struct {
        const char* name;
        std::function<bool()> read;
    } switches[] = {
        {"QV_DEC_LOG", qv::kernel::dec_log_requested},
        {"QV_WGC_TRACE", qv::kernel::wgc_trace_requested},
        {"QV_ENC_DEBUG", qv::kernel::enc_debug_requested},
    };
    const struct {
        std::optional<std::string> value;
        bool on;
    } values[] = {
        {std::nullopt, false}, {"0", false},  {"off", false},        {" OFF ", false},    {"false", false},
        {"No", false},         {"1", true},   {"", true},            {"yes", true},       {"on", true},
        {" 1 ", true},         {"2", true},   {"true_value", true},
    };
    for (const auto& variable : switches) {
        for (const auto& row : values) {
            SCOPED_TRACE(std::string(variable.name) + "=" + row.value.value_or("(unset)"));
            const ScopedEnv set(variable.name, row.value);
            EXPECT_EQ(variable.read(), row.on);
        }
    }
}

TEST(KernelSwitches, ValuesAreTrimmedAndEmptyCountsAsUnset) {
    using Reading = std::function<std::optional<std::string>()>;
    const Reading enc_log = [] {
        const auto path = qv::kernel::enc_log_path();
        return path ? std::optional(qv::path_text(*path)) : std::nullopt;
    };
    const Reading encoder = qv::kernel::encoder_choice;
    const std::string long_path = "C:\\" + std::string(300, 'd') + "\\enc.txt";
    const struct {
        const char* name;
        const Reading& read;
        std::optional<std::string> value;
        std::optional<std::string> expected;
    } rows[] = {
        {"QV_ENC_LOG", enc_log, std::nullopt, std::nullopt},
        {"QV_ENC_LOG", enc_log, "", std::nullopt},
        {"QV_ENC_LOG", enc_log, " \t", std::nullopt},
        {"QV_ENC_LOG", enc_log, " C:\\My Logs\\enc.txt ", "C:\\My Logs\\enc.txt"},
        {"QV_ENC_LOG", enc_log, long_path, long_path},  // no buffer of MAX_PATH drops it
        {"QV_ENCODER", encoder, std::nullopt, std::nullopt},
        {"QV_ENCODER", encoder, "  ", std::nullopt},
        {"QV_ENCODER", encoder, "\topenh264\r\n", "openh264"},
        {"QV_ENCODER", encoder, " OpenH264" + std::string(40, ' '), "OpenH264"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + "=" + row.value.value_or("(unset)").substr(0, 40));
        const ScopedEnv set(row.name, row.value);
        EXPECT_EQ(row.read(), row.expected);
    }
}

}  // namespace
