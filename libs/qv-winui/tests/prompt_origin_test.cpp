#include <gtest/gtest.h>

#include "qv/winui/prompt.hpp"

namespace {

using qv::winui::prompt_origin;
using qv::winui::WindowOrigin;

TEST(PromptOrigin, CentredAcrossAThirdDownAndNeverOffTheTopLeft) {
    struct Case {
        int width, height;
        WindowOrigin origin;
    };
    const Case cases[] = {
        {1366, 768, {487, 203}}, {1920, 1080, {764, 307}},
        {1281, 800, {444, 214}},                      // (1281 - 392) / 2 = 444.5 rounds toward zero
        {392, 158, {0, 0}},      {300, 100, {0, 0}},  // smaller than the prompt
    };
    for (const Case& c : cases) {
        EXPECT_EQ(prompt_origin(c.width, c.height), c.origin) << c.width << "x" << c.height;
    }
}

}  // namespace
