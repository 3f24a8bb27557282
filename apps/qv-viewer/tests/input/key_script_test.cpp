// The key script's steps, key names and typed characters.
#include "input/key_script.hpp"

#include <gtest/gtest.h>

namespace qv::viewer {
namespace {

ScriptKey key(std::uint16_t vk, bool extended = false) { return {vk, extended}; }

// The script is cut at each bar and a step is trimmed before its prefix is matched, in either
// case. "TEXT: Hi! " thus loses its last space but keeps the one after the colon, and blank steps
// vanish.
TEST(KeyScript, StepsAreSplitTrimmedAndSortedByTheirFirstFiveCharacters) {
    const auto steps = parse_key_script(" ctrl+a |wait:500||  |TEXT: Hi! |Clip:你好|WAIT:+250|Win+R");
    const std::vector<ScriptStep> expected{
        ScriptCombo{{key(162), key(65)}},
        ScriptWait{500},
        ScriptText{" Hi!"},  // the space after the colon is typed
        ScriptClip{"你好"},
        ScriptWait{250},
        ScriptCombo{{key(91, true), key(82)}},
    };
    EXPECT_EQ(steps, expected);
}

// A step that cannot be run still yields one step holding the offending text, so the caller can
// report it and go on with the rest.
TEST(KeyScript, BadWaitArgumentsAndUnknownNamesAreStepsOfTheirOwn) {
    struct Case {
        std::string_view step;
        ScriptStep expected;
    };
    // 18446744073709551615 is 2^64 - 1, the longest wait; one more is refused rather than wrapped
    // to 0. A combo is cut at the plus signs without trimming its parts, so "ctrl + a" fails on
    // "ctrl " with its space.
    const Case cases[] = {
        {"wait:abc", ScriptBadWait{"abc"}},
        {"wait:", ScriptBadWait{""}},
        {"wait:-5", ScriptBadWait{"-5"}},
        {"wait:+", ScriptBadWait{"+"}},
        {"wait: 7 ", ScriptWait{7}},
        {"wait:18446744073709551615", ScriptWait{18446744073709551615ULL}},
        {"wait:18446744073709551616", ScriptBadWait{"18446744073709551616"}},
        {"ctrl + a", ScriptUnknownKey{"ctrl "}},
        {"Ctrl+F13", ScriptUnknownKey{"F13"}},
        {"f0", ScriptUnknownKey{"f0"}},
        {"f01", ScriptUnknownKey{"f01"}},
        {"ctrl+", ScriptUnknownKey{""}},
        {"ab", ScriptUnknownKey{"ab"}},
    };
    for (const Case& c : cases) {
        const auto steps = parse_key_script(c.step);
        // This stops the test before steps[0] could read from an empty vector.
        ASSERT_EQ(steps.size(), 1u) << c.step;
        EXPECT_EQ(steps[0], c.expected) << c.step;
    }
}

// Plain modifier names give the left-hand keys (160, 162, 164). Function keys count up from 112,
// so F12 is 112 + 11 = 123, and a letter gives its capital's code however it is written.
TEST(KeyScript, KeyNamesGiveTheirKeyAndExtendedFlag) {
    struct Case {
        std::string_view name;
        ScriptKey key;
    };
    const Case cases[] = {
        {"BS", key(8)},          {"backspace", key(8)},
        {"tab", key(9)},         {"Return", key(13)},
        {"esc", key(27)},        {"space", key(32)},
        {"pgup", key(33, true)}, {"pagedown", key(34, true)},
        {"end", key(35, true)},  {"home", key(36, true)},
        {"left", key(37, true)}, {"down", key(40, true)},
        {"ins", key(45, true)},  {"delete", key(46, true)},
        {"win", key(91, true)},  {"lwin", key(91, true)},
        {"shift", key(160)},     {"control", key(162)},
        {"alt", key(164)},       {"f1", key(112)},
        {"F12", key(123)},       {"z", key(90)},
        {"Q", key(81)},          {"0", key(48)},
    };
    for (const Case& c : cases) EXPECT_EQ(key_by_name(c.name), c.key) << c.name;
}

// A character becomes a key and whether Shift is held: "!" is the 1 key, 49, with Shift. Control
// characters and those outside ASCII give nullopt.
TEST(KeyScript, TypedCharactersFollowTheUsLayout) {
    struct Case {
        std::string_view character;
        std::optional<TypedChar> typed;
    };
    const Case cases[] = {
        {"a", TypedChar{65, false}},  {"H", TypedChar{72, true}},  {"7", TypedChar{55, false}},
        {" ", TypedChar{32, false}},  {"!", TypedChar{49, true}},  {"@", TypedChar{50, true}},
        {")", TypedChar{48, true}},   {"(", TypedChar{57, true}},  {"'", TypedChar{222, false}},
        {"\"", TypedChar{222, true}}, {"<", TypedChar{188, true}}, {"_", TypedChar{189, true}},
        {".", TypedChar{190, false}}, {"?", TypedChar{191, true}}, {":", TypedChar{186, true}},
        {"=", TypedChar{187, false}}, {"{", TypedChar{219, true}}, {"\\", TypedChar{220, false}},
        {"}", TypedChar{221, true}},  {"~", TypedChar{192, true}}, {"`", TypedChar{192, false}},
        {"\t", std::nullopt},         {"\x7f", std::nullopt},      {"é", std::nullopt},
        {"中", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(typed_char(c.character), c.typed) << c.character;
}

TEST(KeyScript, TextIsCutIntoWholeCharacters) {
    EXPECT_EQ(script_characters("a中é!"), (std::vector<std::string_view>{"a", "中", "é", "!"}));
    // 0x80 cannot start a UTF-8 character, so it becomes a piece of its own and cutting resumes at
    // the next byte.
    EXPECT_EQ(script_characters("\x80z"), (std::vector<std::string_view>{"\x80", "z"}));
}

TEST(KeyScript, TheEchoLeavesOutTypedTextOnly) {
    // The placeholder replaces all from the colon to the next bar, the trailing space included,
    // while the leading space and the prefix's case stay.
    EXPECT_EQ(script_echo("ctrl+a|wait:500| Text:secret pw |clip:x|enter"),
              "ctrl+a|wait:500| Text:（已隐藏）|clip:x|enter");
    EXPECT_EQ(script_echo("text:"), "text:（已隐藏）");
}

}  // namespace
}  // namespace qv::viewer
