#include <gtest/gtest.h>

#include "qv/core/error.hpp"

namespace {

qv::Result<int> parse_port(int value) {
    if (value <= 0) return qv::fail("端口无效", "必须大于 0");
    return value;
}

TEST(Error, ContextChainsCausesOutermostFirst) {
    auto inner = parse_port(0);
    ASSERT_FALSE(inner);
    auto outer = qv::with_context(std::move(inner), "读取设置失败");
    ASSERT_FALSE(outer);
    EXPECT_EQ(outer.error().message(), "读取设置失败");
    EXPECT_EQ(outer.error().causes(), (std::vector<std::string>{"端口无效", "必须大于 0"}));
    EXPECT_EQ(outer.error().display(), "读取设置失败: 端口无效: 必须大于 0");
    EXPECT_EQ(qv::with_context(parse_port(5), "x").value(), 5);
}

}  // namespace
