#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "identity/dpapi.hpp"
#include "qv/auth/hex.hpp"
#include "qv/core/utf.hpp"
#include "qv/net/identity.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/temp_folder.hpp"

namespace {

namespace fs = qv::fs;
using qv::Bytes;
using qv::auth::hex_encode;
using qv::net::Identity;

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Whether this platform seals keys at rest (Windows) or keeps them as they are.
bool platform_seals() {
    const Bytes probe = {1, 2, 3};
    return qv::net::unprotect_for_user(qv::net::protect_for_user(probe).value()).has_value();
}

class IdentityFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() { generated_ = new Identity(qv::net::generate_identity().value()); }
    static void TearDownTestSuite() { delete generated_; }

    static const Identity& generated() { return *generated_; }
    static std::string cert_hex() { return hex_encode(generated().cert); }
    static std::string plain_key_hex() { return hex_encode(generated().key); }

    void write(std::string_view text) const { ASSERT_TRUE(qv::write_file_replacing(path, text)); }
    std::string shown() const { return qv::path_text(path); }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(qv::path_text(entry.path().filename()));
        return names;
    }

    qv::testing::TempFolder folder;
    fs::path dir = folder.path;
    fs::path path = dir / "identity.json";

private:
    static inline Identity* generated_ = nullptr;
};

TEST_F(IdentityFile, CreatedOnceThenReadBackUnchanged) {
    const fs::path nested = dir / "新 文件夹" / "深" / "identity.json";
    const auto first = qv::net::load_or_create_identity(nested);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_TRUE(first->created);
    EXPECT_EQ(first->identity.key.size(), 138u);

    const auto second = qv::net::load_or_create_identity(nested);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_FALSE(second->created);
    EXPECT_EQ(second->identity, first->identity);
    EXPECT_EQ(qv::net::identity_fingerprint(second->identity), qv::net::identity_fingerprint(first->identity));

    // Nothing but the file itself remains beside it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(nested.parent_path())) {
        names.push_back(qv::path_text(entry.path().filename()));
    }
    EXPECT_EQ(names, std::vector<std::string>{"identity.json"});
}

TEST_F(IdentityFile, WrittenLayoutIsExact) {
    ASSERT_TRUE(qv::net::save_identity(generated(), path));
    const std::string text = qv::read_file(path).value();
    const std::string head = "{\n  \"v\": 1,\n  \"cert\": \"" + cert_hex() + "\",\n  \"key\": \"";
    ASSERT_TRUE(text.starts_with(head)) << text;
    const std::string tail = "\"\n}\n";
    ASSERT_TRUE(text.ends_with(tail)) << text;
    const std::string key_hex = text.substr(head.size(), text.size() - head.size() - tail.size());
    EXPECT_EQ(key_hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    if (platform_seals()) {
        EXPECT_NE(key_hex, plain_key_hex());
        EXPECT_EQ(qv::net::unprotect_for_user(qv::auth::hex_decode(key_hex).value()).value(), generated().key);
    } else {
        EXPECT_EQ(key_hex, plain_key_hex());
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"identity.json"});
}

TEST_F(IdentityFile, OnlyTheUserCanReadTheFile) {
#ifdef _WIN32
    GTEST_SKIP() << "on Windows the key is sealed for the user and the profile keeps others out";
#else
    write("old contents anyone could read");
    fs::permissions(path, fs::perms::all);
    ASSERT_TRUE(qv::net::save_identity(generated(), path));
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(IdentityFile, AcceptedVariantsReadAlike) {
    const std::string cert = cert_hex();
    const std::string key = plain_key_hex();
    const std::string variants[] = {
        "{\"v\":1,\"cert\":\"" + cert + "\",\"key\":\"" + key + "\"}",
        "{\"key\":\"" + key + "\",\"cert\":\"" + cert + "\",\"v\":1}",
        "{\"v\":1,\"cert\":\"" + upper(cert) + "\",\"key\":\"" + upper(key) + "\"}",
        "{\"v\":1,\"note\":{\"a\":[1,2]},\"cert\":\"" + cert + "\",\"key\":\"" + key + "\",\"x\":null}",
        "{\"v\":1,\"note\":{\"a\":1,\"a\":2},\"cert\":\"" + cert + "\",\"key\":\"" + key + "\",\"x\":1,\"x\":2}",
        "[1,\"" + cert + "\",\"" + key + "\"]",
        " \r\n\t{\"v\":1,\"cert\":\"" + cert + "\",\"key\":\"" + key + "\"} \n\n",
    };
    for (const auto& text : variants) {
        write(text);
        const auto read = qv::net::parse_identity(path);
        ASSERT_TRUE(read) << text << "\n" << read.error().display();
        EXPECT_EQ(*read, generated()) << text;
    }
}

TEST_F(IdentityFile, MalformedFilesAreRefusedWithTheirTexts) {
    const std::string cert = cert_hex();
    const std::string key = plain_key_hex();
    const std::string unparsable = "身份文件 " + shown() +
                                   " 无法解析。如果确认要换新身份，用 --reset-identity "
                                   "重新生成（换掉之后控制端会把这台机器当成新的）";
    struct Case {
        std::string name;
        std::string text;
        std::string message;
        std::optional<std::string> cause;  // the first cause, when the case fixes it
    };
    const Case cases[] = {
        {"version 2", "{\"v\":2,\"cert\":\"" + cert + "\",\"key\":\"" + key + "\"}",
         "身份文件 " + shown() + " 是格式版本 2（本程序支持 1）。用 --reset-identity 重新生成", std::nullopt},
        {"version 0", "[0,\"" + cert + "\",\"" + key + "\"]",
         "身份文件 " + shown() + " 是格式版本 0（本程序支持 1）。用 --reset-identity 重新生成", std::nullopt},
        {"version 256", "{\"v\":256,\"cert\":\"ab\",\"key\":\"ab\"}", unparsable,
         "invalid value: integer `256`, expected u8"},
        {"negative version", "{\"v\":-1,\"cert\":\"ab\",\"key\":\"ab\"}", unparsable,
         "invalid value: integer `-1`, expected u8"},
        {"version as text", "{\"v\":\"1\",\"cert\":\"ab\",\"key\":\"ab\"}", unparsable,
         "invalid type: string \"1\", expected u8"},
        {"fractional version", "{\"v\":1.5,\"cert\":\"ab\",\"key\":\"ab\"}", unparsable,
         "invalid type: floating point `1.5`, expected u8"},
        {"cert as number", "{\"v\":1,\"cert\":12,\"key\":\"ab\"}", unparsable,
         "invalid type: integer `12`, expected a string"},
        {"missing key", "{\"v\":1,\"cert\":\"ab\"}", unparsable, "missing field `key`"},
        {"missing version", "{\"cert\":\"ab\",\"key\":\"ab\"}", unparsable, "missing field `v`"},
        {"key twice", "{\"v\":1,\"cert\":\"ab\",\"key\":\"ab\",\"key\":\"ab\"}", unparsable, "duplicate field `key`"},
        {"array of two", "[1,\"ab\"]", unparsable, "invalid length 2, expected struct Stored with 3 elements"},
        {"array of four", "[1,\"ab\",\"ab\",\"ab\"]", unparsable,
         "invalid length 4, expected struct Stored with 3 elements"},
        {"not a record", "\"identity\"", unparsable, "invalid type: string \"identity\", expected struct Stored"},
        {"trailing data", "{\"v\":1,\"cert\":\"ab\",\"key\":\"ab\"} x", unparsable, std::nullopt},
        {"empty file", "", unparsable, std::nullopt},
        {"cert of odd length", "{\"v\":1,\"cert\":\"abc\",\"key\":\"" + key + "\"}",
         "身份文件 " + shown() + " 的 cert 不是合法十六进制", std::nullopt},
        {"cert with g", "{\"v\":1,\"cert\":\"0g\",\"key\":\"" + key + "\"}",
         "身份文件 " + shown() + " 的 cert 不是合法十六进制", std::nullopt},
        {"key not hex", "{\"v\":1,\"cert\":\"" + cert + "\",\"key\":\"xy\"}",
         "身份文件 " + shown() + " 的 key 不是合法十六进制", std::nullopt},
        {"empty key", "{\"v\":1,\"cert\":\"" + cert + "\",\"key\":\"\"}", "身份文件 " + shown() + " 的证书或私钥为空",
         std::nullopt},
        {"empty cert", "{\"v\":1,\"cert\":\"\",\"key\":\"" + key + "\"}", "身份文件 " + shown() + " 的证书或私钥为空",
         std::nullopt},
        {"key neither sealed nor PKCS#8", "{\"v\":1,\"cert\":\"" + cert + "\",\"key\":\"0102030405\"}",
         "身份文件 " + shown() + " 的私钥无法解开（可能是别的用户或别的电脑保存的）。用 --reset-identity 重新生成",
         std::nullopt},
    };
    for (const auto& c : cases) {
        write(c.text);
        const auto read = qv::net::parse_identity(path);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().message(), c.message) << c.name;
        if (c.cause) {
            ASSERT_FALSE(read.error().causes().empty()) << c.name;
            EXPECT_EQ(read.error().causes().front(), *c.cause) << c.name;
        } else if (c.message == unparsable) {
            EXPECT_FALSE(read.error().causes().empty()) << c.name;
        }
        // A file that exists but cannot be used is reported, never replaced.
        const auto loaded = qv::net::load_or_create_identity(path);
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error(), read.error()) << c.name;
        EXPECT_EQ(qv::read_file(path).value(), c.text) << c.name;
    }
}

TEST_F(IdentityFile, UnreadableFilesGiveTheReadText) {
    const std::string message = "读取身份文件 " + shown() + " 失败";
    write(std::string("{\"v\":1,\"cert\":\"\xff\xfe\",\"key\":\"ab\"}"));
    auto read = qv::net::parse_identity(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), message);
    EXPECT_EQ(read.error().causes().size(), 1u);

    fs::remove(path);
    fs::create_directory(path);
    read = qv::net::parse_identity(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), message);
    EXPECT_EQ(read.error().causes().size(), 1u);
    EXPECT_FALSE(qv::net::load_or_create_identity(path));
    EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(IdentityFile, PlainKeyIsReadAndSavedSealedNextTime) {
    write("{\n  \"v\": 1,\n  \"cert\": \"" + cert_hex() + "\",\n  \"key\": \"" + plain_key_hex() + "\"\n}\n");
    const auto plain = qv::net::parse_identity(path);
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(*plain, generated());

    ASSERT_TRUE(qv::net::save_identity(*plain, path));
    const std::string text = qv::read_file(path).value();
    EXPECT_EQ(text.find(plain_key_hex()) == std::string::npos, platform_seals());
    const auto again = qv::net::parse_identity(path);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(*again, generated());
}

TEST_F(IdentityFile, SaveFailuresNameTheirPlace) {
    // A regular file where the folder should be.
    write("x");
    const fs::path blocked = path / "identity.json";
    auto saved = qv::net::save_identity(generated(), blocked);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "创建目录 " + qv::path_text(path) + " 失败");
    EXPECT_EQ(saved.error().causes().size(), 1u);

    // A folder in the place of the file: the final replacing step fails.
    const fs::path occupied = dir / "occupied.json";
    fs::create_directories(occupied / "inside");
    saved = qv::net::save_identity(generated(), occupied);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "替换 " + qv::path_text(occupied) + " 失败");
    EXPECT_EQ(saved.error().causes().size(), 1u);
    EXPECT_TRUE(fs::is_directory(occupied / "inside"));
}

TEST(IdentityPath, FollowsAppDataOrTheTemporaryFolder) {
    const std::string appdata = qv::path_text(fs::temp_directory_path() / qv::path_from_utf8("漫游 数据"));
    {
        qv::testing::ScopedEnv roaming("APPDATA", appdata);
        EXPECT_EQ(qv::net::identity_path(), qv::path_from_utf8(appdata) / "Quillvane" / "identity.json");
    }
    qv::testing::ScopedEnv roaming("APPDATA", std::nullopt);
    EXPECT_EQ(qv::net::identity_path(), fs::temp_directory_path() / "Quillvane" / "identity.json");
}

}  // namespace
