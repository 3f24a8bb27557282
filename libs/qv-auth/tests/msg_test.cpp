#include <gtest/gtest.h>

#include "qv/auth/msg.hpp"

namespace {

using namespace qv::auth;

TEST(AuthMsgCodec, WritesCompactJsonWithTFirstAndFieldsInOrder) {
    struct Case {
        AuthMsg msg;
        std::string json;
    };
    const Case cases[] = {
        {ClientHello{4, "6.0.7"}, R"({"t":"client_hello","v":4,"ver":"6.0.7"})"},
        {Challenge{AuthMode::Password, "00ff", 210000, "abcd"},
         R"({"t":"challenge","mode":"password","salt":"00ff","iters":210000,"nonce":"abcd"})"},
        {Challenge{AuthMode::Open, "", 4294967295u, ""},
         R"({"t":"challenge","mode":"open","salt":"","iters":4294967295,"nonce":""})"},
        {Response{"0a1b"}, R"({"t":"response","mac":"0a1b"})"},
        {AuthResult{true, "", 0}, R"({"t":"result","ok":true,"reason":"","retry_after":0})"},
        {AuthResult{false, "访问密码错误，已锁定 30 秒", 30},
         R"({"t":"result","ok":false,"reason":"访问密码错误，已锁定 30 秒","retry_after":30})"},
        {AuthResult{false, "q\"b\\s\n\x01/", 0},
         R"({"t":"result","ok":false,"reason":"q\"b\\s\n\u0001/","retry_after":0})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_auth_msg(c.msg), c.json);
        auto back = parse_auth_msg(c.json);
        ASSERT_TRUE(back) << c.json << ": " << back.error().display();
        EXPECT_EQ(*back, c.msg) << c.json;
    }
}

TEST(AuthMsgCodec, ReplacesTextThatIsNotUtf8InsteadOfFailing) {
    EXPECT_EQ(encode_auth_msg(AuthResult{false, "a\xff", 0}),
              "{\"t\":\"result\",\"ok\":false,\"reason\":\"a\xef\xbf\xbd\",\"retry_after\":0}");
}

TEST(AuthMsgCodec, AcceptsTAnywhereUnknownKeysAndTrailingWhiteSpace) {
    struct Case {
        std::string json;
        AuthMsg expected;
    };
    const Case cases[] = {
        {R"({"v":4,"ver":"x","t":"client_hello"})", ClientHello{4, "x"}},
        {R"({"ver":"x","t":"client_hello","v":65535})", ClientHello{65535, "x"}},
        {R"({"t":"client_hello","v":4,"ver":"x","extra":{"nested":[1,2]},"more":null})", ClientHello{4, "x"}},
        {R"({"t":"client_hello","v":4,"ver":"x","extra":{"v":1,"v":2},"extra":[{"t":1,"t":2}]})", ClientHello{4, "x"}},
        {"{\"t\":\"response\",\"mac\":\"ab\"} \t\r\n  ", Response{"ab"}},
        {" \n{ \"t\" : \"response\" , \"mac\" : \"ab\" }", Response{"ab"}},
        {R"({"nonce":"n","iters":1,"salt":"s","mode":"open","t":"challenge"})", Challenge{AuthMode::Open, "s", 1, "n"}},
        {R"({"t":"result","retry_after":0,"reason":"","ok":true})", AuthResult{true, "", 0}},
        {R"({"t":"client_hello","v":0,"ver":"\u4e2d"})", ClientHello{0, "中"}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_auth_msg(c.json);
        ASSERT_TRUE(parsed) << c.json << ": " << parsed.error().display();
        EXPECT_EQ(*parsed, c.expected) << c.json;
    }
}

TEST(AuthMsgCodec, RefusesEverythingElseWithTheReadersDescription) {
    struct Case {
        std::string json;
        std::string detail;  // empty: any description
    };
    const Case cases[] = {
        {"", ""},
        {R"({"t":"response","mac":"ab"}x)", ""},
        {R"({"t":"response","mac":"ab"}{"t":"response","mac":"ab"})", ""},
        {R"({"t":"response","mac":"ab")", ""},
        {"[\"response\",\"ab\"]", "invalid type: sequence, expected internally tagged enum AuthMsg"},
        {"\"response\"", "invalid type: string \"response\", expected internally tagged enum AuthMsg"},
        {R"({"mac":"ab"})", "missing field `t`"},
        {R"({"t":5,"mac":"ab"})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"t":"hello","v":4})",
         "unknown variant `hello`, expected one of `client_hello`, `challenge`, `response`, `result`"},
        {R"({"t":"Response","mac":"ab"})",
         "unknown variant `Response`, expected one of `client_hello`, `challenge`, `response`, `result`"},
        {R"({"t":"challenge","mode":"password","salt":"s","iters":1})", "missing field `nonce`"},
        {R"({"t":"challenge","mode":"none","salt":"s","iters":1,"nonce":"n"})",
         "unknown variant `none`, expected `open` or `password`"},
        {R"({"t":"response","mac":"ab","mac":"cd"})", "duplicate field `mac`"},
        {R"({"t":"response","t":"response","mac":"ab"})", "duplicate field `t`"},
        {R"({"t":"client_hello","v":65536,"ver":"x"})", "invalid value: integer `65536`, expected u16"},
        {R"({"t":"client_hello","v":-1,"ver":"x"})", "invalid value: integer `-1`, expected u16"},
        {R"({"t":"client_hello","v":4.0,"ver":"x"})", "invalid type: floating point `4`, expected u16"},
        {R"({"t":"client_hello","v":"4","ver":"x"})", "invalid type: string \"4\", expected u16"},
        {R"({"t":"client_hello","v":4,"ver":4})", "invalid type: integer `4`, expected a string"},
        {R"({"t":"challenge","mode":"password","salt":"s","iters":4294967296,"nonce":"n"})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"t":"challenge","mode":"password","salt":"s","iters":-5,"nonce":"n"})",
         "invalid value: integer `-5`, expected u32"},
        {R"({"t":"result","ok":1,"reason":"","retry_after":0})", "invalid type: integer `1`, expected a boolean"},
        {R"({"t":"result","ok":false,"reason":"","retry_after":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"t":"result","ok":false,"reason":null,"retry_after":0})", "invalid type: null, expected a string"},
        {"{\"t\":\"response\",\"mac\":\"\xff\"}", ""},
    };
    for (const auto& c : cases) {
        auto parsed = parse_auth_msg(c.json);
        ASSERT_FALSE(parsed) << c.json;
        if (c.detail.empty()) {
            EXPECT_FALSE(parsed.error().display().empty()) << c.json;
        } else {
            EXPECT_EQ(parsed.error().display(), c.detail) << c.json;
        }
    }
}

}  // namespace
